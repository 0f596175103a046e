#pragma once

// One libcurl multi handle with its transfers and its connection cache,
// driven by one thread at a time: the engine thread drives its own, and a
// blocking reader drives one it has taken from the idle drivers.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "net/detail/transfer.hpp"

namespace morvane::net::detail {

class MultiDriver {
 public:
  // A driver that keeps the easy handle of its last transfer for the next
  // one spares creating a handle per request; only a driver whose transfers
  // are made on its driving thread may.
  explicit MultiDriver(bool keeps_handle = false);
  // Ends the transfers left and closes the cached connections, except once
  // the process exit has stopped the drivers.
  ~MultiDriver();
  MultiDriver(const MultiDriver&) = delete;
  MultiDriver& operator=(const MultiDriver&) = delete;

  // These run on the driving thread.
  // A fresh easy handle, or the kept one: with its options still set when
  // its last request had this shape (`reused`), else with every option reset.
  struct Easy {
    CURL* handle = nullptr;
    bool reused = false;
  };
  Easy new_easy(const std::optional<EasyShape>& shape);
  void add(std::shared_ptr<Transfer> transfer);
  // Ends a transfer its reader gave up; nothing when it has already ended.
  void abandon(const std::shared_ptr<Transfer>& transfer);
  void resume(const std::shared_ptr<Transfer>& transfer);
  // Moves every transfer on without waiting; returns how long the driver may
  // then wait before a transfer could run out of its idle time.
  std::chrono::milliseconds perform();
  // Waits for traffic, a wakeup or the time, whichever comes first.
  void poll(std::chrono::milliseconds wait);
  bool empty() const { return active_.empty(); }

  // Any thread: ends the current or next poll at once.
  void wakeup();
  // True once the process exit stopped every driver: nothing reaches libcurl any more.
  static bool stopped_for_exit();
  // Lets each driver finish its libcurl call in progress and keeps every
  // later one from reaching libcurl, whose TLS library is about to be freed.
  static void stop_all_for_exit();

  // The transfer's libcurl callbacks; `user` is the Transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static int on_connected(void* user, char* peer_address, char*, int, int);

 private:
  // Ends a transfer: a result code when curl finished it, nothing when the
  // reader gave it up; `failure` ends a transfer curl still runs. The permit
  // goes back here.
  void release(const std::shared_ptr<Transfer>& transfer, std::optional<CURLcode> result,
               std::optional<HttpError> failure = std::nullopt);
  std::chrono::milliseconds end_idle_transfers();
  bool is_active(const std::shared_ptr<Transfer>& transfer) const;

  CURLM* multi_ = nullptr;
  const bool keeps_handle_;
  CURL* kept_easy_ = nullptr;
  // The shape whose options the kept handle holds; none once reset.
  std::optional<EasyShape> kept_shape_;
  // Held across every libcurl call, so that the exit can wait for the call in progress.
  std::mutex busy_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace morvane::net::detail
