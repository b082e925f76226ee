// The global hotkey as an X11 key grab on the root window of DISPLAY. Its own
// display connection and thread: the UI toolkit's connection is not touched.
#include "platform/hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// Windows virtual-key code -> X keysym; 0 for a key without one.
KeySym KeysymOf(unsigned vk) {
    // The lower-case keysym names the key itself; Shift is matched through the modifier mask. 'C'
    // (0x43) gives XK_a + 2, which is XK_c.
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    // F1 to F24: 0x87 gives XK_F1 + 23, as X numbers these keysyms without gaps.
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    switch (vk) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0D: return XK_Return;
        case 0x13: return XK_Pause;
        case 0x1B: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Prior;
        case 0x22: return XK_Next;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x29: return XK_Select;
        case 0x2A: return XK_Print;
        case 0x2B: return XK_Execute;
        case 0x2C: return XK_Print;
        case 0x2D: return XK_Insert;
        case 0x2E: return XK_Delete;
        case 0x2F: return XK_Help;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        // From here on the codes are punctuation keys, mapped as they lie on a US keyboard.
        case 0xBA: return XK_semicolon;
        case 0xBB: return XK_equal;
        case 0xBC: return XK_comma;
        case 0xBD: return XK_minus;
        case 0xBE: return XK_period;
        case 0xBF: return XK_slash;
        case 0xC0: return XK_grave;
        case 0xDB: return XK_bracketleft;
        case 0xDC: return XK_backslash;
        case 0xDD: return XK_bracketright;
        case 0xDE: return XK_apostrophe;
        default: return 0;
    }
}

// Grabs report a conflict asynchronously through the error handler, which is
// process-wide: one registration at a time.
std::mutex g_grabLock;
std::atomic<bool> g_grabRefused{false};

int OnGrabError(Display*, XErrorEvent* e) {
    // BadAccess means that another client already holds the key combination. Other errors are
    // ignored here, whereas Xlib's default handler would end the process.
    if (e->error_code == BadAccess) g_grabRefused = true;
    return 0;
}

// The lock modifiers a grab must also cover.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

// The display is used by one thread at a time: by Register until the thread starts, by Run while
// it lives, and by the destructor after the join. Keep that order when adding Xlib calls.
struct GlobalHotkey::Impl {
    Display* display = nullptr;
    Window root = 0;
    int keycode = 0;
    unsigned mask = 0;
    std::function<void()> onPress;
    std::atomic<bool> stop{false};
    std::thread thread;

    void Ungrab() {
        // A grab belongs to one exact modifier set, so each lock variant is released separately.
        // Variants this connection does not hold are unaffected.
        for (unsigned v : kLockVariants) XUngrabKey(display, keycode, mask | v, root);
        XSync(display, False);
    }

    void Run() {
        const int fd = ConnectionNumber(display);
        while (!stop) {
            // Empty Xlib's own queue before polling: events already read from the connection no
            // longer make the descriptor readable.
            while (XPending(display) > 0) {
                XEvent ev;
                XNextEvent(display, &ev);
                // Keeps only the four modifiers a hotkey can ask for, so lock keys do not count.
                // Ctrl+Alt with Num Lock on reports Mod2Mask as well, yet still equals a mask of
                // ControlMask | Mod1Mask.
                const unsigned held = ev.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
                if (ev.type == KeyPress && static_cast<int>(ev.xkey.keycode) == keycode && held == mask && onPress) {
                    // Runs on this thread, so a slow callback delays the next press. The hotkey
                    // must not be destroyed from inside it, because the destructor joins this
                    // thread.
                    onPress();
                }
            }
            pollfd p{fd, POLLIN, 0};
            // Nothing wakes the poll when stop is set; the 100 ms limit is what bounds the
            // destructor's wait.
            poll(&p, 1, 100);
        }
    }
};

GlobalHotkey::GlobalHotkey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalHotkey::~GlobalHotkey() {
    impl_->stop = true;
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->Ungrab();
    XCloseDisplay(impl_->display);
}

// Grabs the key and starts the listening thread, or returns null with the reason in *error. Each
// failure path closes the display if it was opened.
std::unique_ptr<GlobalHotkey> GlobalHotkey::Register(unsigned modifiers, unsigned virtualKey,
                                                     std::function<void()> onPress, DWORD* error) {
    auto fail = [error](DWORD e) -> std::unique_ptr<GlobalHotkey> {
        if (error) *error = e;
        return nullptr;
    };
    const KeySym sym = KeysymOf(virtualKey);
    if (sym == 0) return fail(ERROR_INVALID_PARAMETER);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return fail(ERROR_INVALID_WINDOW_HANDLE);
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->root = DefaultRootWindow(display);
    impl->keycode = XKeysymToKeycode(display, sym);
    // The keysym is known, but no key of the current keyboard produces it.
    if (impl->keycode == 0) {
        XCloseDisplay(display);
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (modifiers & kHotkeyAlt) impl->mask |= Mod1Mask;
    if (modifiers & kHotkeyControl) impl->mask |= ControlMask;
    if (modifiers & kHotkeyShift) impl->mask |= ShiftMask;
    if (modifiers & kHotkeyWin) impl->mask |= Mod4Mask;
    impl->onPress = std::move(onPress);
    {
        std::lock_guard<std::mutex> lock(g_grabLock);
        g_grabRefused = false;
        // Brings in the errors of earlier requests while the old handler is still set, so that
        // OnGrabError hears only about the grabs.
        XSync(display, False);
        XErrorHandler previous = XSetErrorHandler(OnGrabError);
        for (unsigned v : kLockVariants) {
            XGrabKey(display, impl->keycode, impl->mask | v, impl->root, False, GrabModeAsync, GrabModeAsync);
        }
        // Grab errors arrive later than the calls. This waits for the server to process all of
        // them before the previous handler returns.
        XSync(display, False);
        XSetErrorHandler(previous);
        // One refused variant is enough to fail: otherwise the hotkey would work or not depending
        // on Caps Lock and Num Lock. The variants that were granted are released.
        if (g_grabRefused) {
            impl->Ungrab();
            XCloseDisplay(display);
            return fail(ERROR_HOTKEY_ALREADY_REGISTERED);
        }
    }
    // Grabbed keys come to this connection without selecting any input.
    Impl* raw = impl.get();
    // Started last, when the grabs are settled and this function no longer uses the display.
    impl->thread = std::thread([raw] { raw->Run(); });
    if (error) *error = ERROR_SUCCESS;
    return std::unique_ptr<GlobalHotkey>(new GlobalHotkey(std::move(impl)));
}

}  // namespace platform
