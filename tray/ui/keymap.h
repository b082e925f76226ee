#pragma once
// Qt key codes to the Windows virtual-key codes the stored hotkey uses.

namespace trayui {

// 0 for a key without a virtual-key code here.
unsigned VirtualKeyOf(int qtKey);

}  // namespace trayui
