// shim: remove when the platform layer can start a program with its output on a pipe.
#include "display/process_output_shim.h"

// One io_context run on the calling thread only: its handlers need no memory
// fences (which the ThreadSanitizer build cannot check).
#define BOOST_ASIO_DISABLE_FENCED_BLOCK
#include <boost/asio/io_context.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>

#include <functional>
#include <system_error>

#include "platform/process.h"

namespace bp = boost::process;

bool RunProgramForOutput(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, std::size_t maxBytes,
                         std::chrono::milliseconds timeout, std::string& output) {
    output.clear();
    std::error_code fsError;
    std::filesystem::path exe = program;
    if (exe.extension() == ".exe" && !std::filesystem::exists(exe, fsError)) exe.replace_extension();
    if (!std::filesystem::is_regular_file(exe, fsError)) return false;

    try {
        boost::asio::io_context io;
        bp::async_pipe pipe(io);
        std::error_code startError;
        bp::child child(bp::exe = exe.string(), bp::args = args, bp::start_dir = workDir.string(),
                        (bp::std_out & bp::std_err) > pipe, bp::std_in < bp::null, startError);
        if (startError) return false;

        std::vector<char> buffer(maxBytes);
        std::size_t got = 0;
        std::function<void()> readMore = [&]() {
            if (got >= buffer.size()) return;
            pipe.async_read_some(boost::asio::buffer(buffer.data() + got, buffer.size() - got),
                                 [&](const boost::system::error_code& error, std::size_t n) {
                                     got += n;
                                     if (!error) readMore();
                                 });
        };
        readMore();
        io.run_for(timeout);
        output.assign(buffer.data(), got);

        // Ended by id, then waited for, so that no ended child is left unreaped.
        std::error_code ec;
        if (child.running(ec)) platform::TerminateProcessById(static_cast<platform::ProcessId>(child.id()), 1);
        child.wait(ec);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
