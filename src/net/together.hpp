#pragma once
// Requests of one step that go out together. Each request still runs on its
// own thread, as code that asks one request after another is written, and
// calls net::perform() instead of curl_easy_perform(); while the threads of a
// step are members of one Together, their transfers run in one libcurl
// multi handle, driven by whichever member waits, so that libcurl
// multiplexes them over one HTTP/2 connection (the shared one, when it is
// open) instead of opening a second connection for the second request.
//
//   net::Together together;
//   std::thread signature([&] { net::Together::Member in(together); ...fetch...; });
//   { net::Together::Member in(together); ...probe...; }
//   signature.join();
//
// Outside a Together, net::perform() is curl_easy_perform().

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>

namespace ardovane::net {

class Together {
public:
    Together();
    ~Together();
    Together(const Together&) = delete;
    Together& operator=(const Together&) = delete;

    // Makes the calling thread a member for its lifetime.
    class Member {
    public:
        explicit Member(Together& together);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        Together* together_;
        Together* previous_;
    };

    // Runs `easy` to its end in the multi handle; what curl_easy_perform
    // would answer.
    CURLcode perform(CURL* easy);

    // Blocks until another member's transfer has joined, that member has
    // left, or `limit` has passed: a member calls it to send its own request
    // after the other's. A server answers the streams of one connection in
    // the order their requests came, and a request whose answer is small
    // should not wait behind a large body.
    void wait_for_another(std::chrono::milliseconds limit);

private:
    void drive_until_done(std::unique_lock<std::mutex>& lock, CURL* easy);

    CURLM* multi_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CURL*> waiting_; // to be added by the driver
    std::map<CURL*, std::optional<CURLcode>> results_;
    bool driving_ = false;
    int joined_ = 0; // transfers that came to perform
    int left_ = 0;   // members that ended
};

// curl_easy_perform(easy), or, on a member thread, its Together's perform.
CURLcode perform(CURL* easy);

} // namespace ardovane::net
