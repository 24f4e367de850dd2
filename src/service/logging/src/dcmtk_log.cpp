#include "dravlin/service/logging/dcmtk_log.hpp"

#include <mutex>

#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include "dravlin/util/log.hpp"

namespace dravlin::service {

namespace {

namespace l4 = dcmtk::log4cplus;
using util::log::Level;

class ForwardAppender : public l4::Appender {
public:
    ForwardAppender() { setName("dravlin"); }
    ~ForwardAppender() override { destructorImpl(); }
    void close() override { closed = true; }

protected:
    void append(const l4::spi::InternalLoggingEvent& event) override {
        // What DCMTK reports reaches our callers as an error value, and their own line says what
        // became of the file or data set; its WARN and ERROR lines would only say it again, louder.
        const Level level = event.getLogLevel() >= l4::DEBUG_LOG_LEVEL ? Level::Debug : Level::Trace;
        if (!util::log::enabled(level, kDcmtkLogTarget)) return;
        std::string message(event.getMessage().c_str(), event.getMessage().size());
        std::string logger(event.getLoggerName().c_str(), event.getLoggerName().size());
        util::log::log(level, kDcmtkLogTarget, std::move(message), {{"logger", logger}});
    }
};

// DCMTK's records all arrive at DEBUG (its TRACE at TRACE): below a DEBUG bridge it passes nothing.
l4::LogLevel oflog_level(std::optional<Level> level) {
    if (!level) return l4::OFF_LOG_LEVEL;
    switch (*level) {
        case Level::Trace: return l4::TRACE_LOG_LEVEL;
        case Level::Debug: return l4::DEBUG_LOG_LEVEL;
        case Level::Info:
        case Level::Warn:
        case Level::Error: return l4::OFF_LOG_LEVEL;
    }
    return l4::OFF_LOG_LEVEL;
}

// The bridge level and whether the routing is in place, under one lock so that a level set
// while the routing is being put in place is not lost.
std::mutex g_mu;
std::optional<Level> g_level = Level::Warn;
bool g_routed = false;

}  // namespace

void route_dcmtk_logging() {
    std::lock_guard lk(g_mu);
    if (g_routed) return;
    // The first getLogger() call sets up DCMTK's default console appender; make that happen
    // now so that it is the one we replace, not one added after us.
    (void)OFLog::getLogger("dcmtk.dravlin");
    l4::Logger root = l4::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(l4::SharedAppenderPtr(new ForwardAppender()));
    root.setLogLevel(oflog_level(g_level));
    g_routed = true;
}

void set_dcmtk_log_level(std::optional<Level> level) {
    std::lock_guard lk(g_mu);
    g_level = level;
    if (g_routed) l4::Logger::getRoot().setLogLevel(oflog_level(level));
}

}  // namespace dravlin::service
