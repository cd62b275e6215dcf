#include "net/together.hpp"

#include <algorithm>

namespace ardovane::net {

namespace {

thread_local Together* current = nullptr;

} // namespace

Together::Together() : multi_(curl_multi_init()) {
    if (multi_)
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
}

Together::~Together() {
    if (multi_)
        curl_multi_cleanup(multi_);
}

Together::Member::Member(Together& together) : together_(&together), previous_(current) {
    current = &together;
}

Together::Member::~Member() {
    current = previous_;
    std::lock_guard lock(together_->mutex_);
    ++together_->left_;
    together_->changed_.notify_all();
}

void Together::wait_for_another(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return joined_ > 0 || left_ > 0; });
}

CURLcode Together::perform(CURL* easy) {
    if (!multi_)
        return curl_easy_perform(easy);
    // A transfer that finds another one's connection still being set up
    // waits to share it rather than opening its own.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    std::unique_lock lock(mutex_);
    results_[easy] = std::nullopt;
    waiting_.push_back(easy);
    ++joined_;
    changed_.notify_all();
    if (driving_)
        curl_multi_wakeup(multi_);
    for (;;) {
        changed_.wait(lock, [&] { return results_[easy].has_value() || !driving_; });
        if (results_[easy])
            break;
        // Nobody drives (the last driver's own transfer ended): this one does.
        drive_until_done(lock, easy);
    }
    CURLcode result = *results_[easy];
    results_.erase(easy);
    return result;
}

// Runs the multi handle until `easy` has ended; the other members' transfers
// move along with it. The lock is held except inside libcurl.
void Together::drive_until_done(std::unique_lock<std::mutex>& lock, CURL* easy) {
    driving_ = true;
    while (!results_[easy]) {
        std::vector<CURL*> adding;
        adding.swap(waiting_);
        lock.unlock();
        std::vector<std::pair<CURL*, CURLcode>> ended;
        for (CURL* added : adding)
            if (CURLMcode code = curl_multi_add_handle(multi_, added); code != CURLM_OK)
                ended.emplace_back(added, CURLE_FAILED_INIT);
        int running = 0;
        CURLMcode code = curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            ended.emplace_back(message->easy_handle, message->data.result);
            curl_multi_remove_handle(multi_, message->easy_handle);
        }
        if (ended.empty() && code == CURLM_OK)
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        lock.lock();
        if (code != CURLM_OK) {
            // The multi handle itself failed: every transfer in it ends.
            for (auto& [handle, result] : results_)
                if (!result && std::find(waiting_.begin(), waiting_.end(), handle) == waiting_.end()) {
                    curl_multi_remove_handle(multi_, handle);
                    result = CURLE_FAILED_INIT;
                }
        }
        for (auto [handle, result] : ended)
            results_[handle] = result;
        if (!ended.empty() || code != CURLM_OK)
            changed_.notify_all();
    }
    driving_ = false;
    changed_.notify_all();
}

CURLcode perform(CURL* easy) {
    return current ? current->perform(easy) : curl_easy_perform(easy);
}

} // namespace ardovane::net
