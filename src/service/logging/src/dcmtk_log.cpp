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
        auto ll = event.getLogLevel();
        Level level = ll >= l4::ERROR_LOG_LEVEL  ? Level::Error
                      : ll >= l4::WARN_LOG_LEVEL ? Level::Warn
                      : ll >= l4::INFO_LOG_LEVEL ? Level::Info
                      : ll >= l4::DEBUG_LOG_LEVEL ? Level::Debug
                                                  : Level::Trace;
        std::string message(event.getMessage().c_str(), event.getMessage().size());
        // Metadata reads stop at the pixel data on purpose; DCMTK warns about it on every image.
        if (message.find("encountered, skipping rest of dataset") != std::string::npos) level = Level::Debug;
        if (!util::log::enabled(level, kDcmtkLogTarget)) return;
        std::string logger(event.getLoggerName().c_str(), event.getLoggerName().size());
        util::log::log(level, kDcmtkLogTarget, std::move(message), {{"logger", logger}});
    }
};

}  // namespace

void route_dcmtk_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first getLogger() call sets up DCMTK's default console appender; make that happen
        // now so that it is the one we replace, not one added after us.
        (void)OFLog::getLogger("dcmtk.dravlin");
        l4::Logger root = l4::Logger::getRoot();
        root.removeAllAppenders();
        root.addAppender(l4::SharedAppenderPtr(new ForwardAppender()));
        root.setLogLevel(l4::WARN_LOG_LEVEL);
    });
}

}  // namespace dravlin::service
