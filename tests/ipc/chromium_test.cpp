// A real web view's view of the cross-origin rules: headless Chromium loads a page from the
// desktop application's development origin (http://localhost:1420) that reads a JSON body with
// the token header through fetch, then several routes at once and /health without the token (the
// preflights carry no token either, and a connection that has shown none is closed after its
// answer: the web view goes on on others), and the same page from another port, which the
// cross-origin layer refuses.

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_harness.hpp"

namespace dravlin::ipc::testing {
namespace {

constexpr uint16_t kDevServerPort = 1420;

std::string page(uint16_t api_port) {
    return R"(<!doctype html><html><head><title>pending</title></head><body><script>
function report(text) {
  document.title = text;
  return fetch('/report', {method: 'POST', body: text});
}
const api = 'http://127.0.0.1:)" +
           std::to_string(api_port) + R"(';
const token = {headers: {'x-ipc-token': ')" + kTestToken + R"('}};
fetch(api + '/status/summary', token)
  .then(r => r.json())
  .then(j => Promise.all(['/alerts', '/series', '/status/summary', '/discovered'].map(p => fetch(api + p, token)))
    .then(rs => fetch(api + '/health')
      .then(h => report('read:' + JSON.stringify(j) + ' then ' + rs.map(r => r.status).join(',') +
                        ' health ' + h.status))))
  .catch(e => report('refused:' + e.name));
</script></body></html>)";
}

// Serves the page on 127.0.0.1:port and keeps what the page reports back.
class PageServer {
public:
    PageServer(uint16_t api_port) {
        server_.Get("/page.html", [api_port](const httplib::Request&, httplib::Response& res) {
            res.set_content(page(api_port), "text/html");
        });
        server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu_);
            reports_.push_back(req.body);
            res.status = 204;
        });
    }
    ~PageServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool start(uint16_t port) {
        if (!server_.bind_to_port("127.0.0.1", port)) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }
    std::optional<std::string> report() {
        std::lock_guard lk(mu_);
        if (reports_.empty()) return std::nullopt;
        return reports_.front();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> reports_;
};

// Loads the page in headless Chromium; the page's report, or nullopt.
std::optional<std::string> load_in_chromium(PageServer& pages, const std::string& url, const fs::path& profile) {
    std::string cmd = "timeout 300 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                      profile.string() + "' --virtual-time-budget=10000 --dump-dom '" + url + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    std::optional<std::string> r;
    eventually([&] { return (r = pages.report()).has_value(); });
    return r;
}

bool chromium_starts(const fs::path& profile) {
    std::string cmd = "timeout 300 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                      profile.string() + "' --dump-dom 'data:text/html,ok' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(IpcChromium, DevelopmentOriginReadsAndAnotherPortIsRefused) {
    IpcFixture fx;
    if (!chromium_starts(fx.dir / "probe")) GTEST_SKIP() << "headless chromium cannot start here";
    ServerRun run(fx.state(), fx.dir / "ipc.port");
    const uint16_t api_port = run.wait_port();
    ASSERT_NE(api_port, 0);

    PageServer dev(api_port);
    if (!dev.start(kDevServerPort)) GTEST_SKIP() << "port 1420 is taken on this machine";
    auto read = load_in_chromium(dev, "http://localhost:1420/page.html", fx.dir / "profile-dev");
    ASSERT_TRUE(read.has_value()) << "the page never reported";
    EXPECT_EQ(*read, R"(read:{"total":0,"by_state":{},"errors_24h":0,"is_paused":false,"is_authenticated":false})"
                     " then 200,200,200,200 health 200");

    PageServer other(api_port);
    const uint16_t other_port = test_support::free_port();
    ASSERT_TRUE(other.start(other_port));
    auto refused = load_in_chromium(other, "http://localhost:" + std::to_string(other_port) + "/page.html",
                                    fx.dir / "profile-other");
    ASSERT_TRUE(refused.has_value()) << "the page never reported";
    EXPECT_EQ(*refused, "refused:TypeError");
}

}  // namespace
}  // namespace dravlin::ipc::testing
