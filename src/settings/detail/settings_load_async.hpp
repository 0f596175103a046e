#pragma once

#include <utility>  // before Boost.Asio, whose awaitable header needs std::exchange
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "settings/settings_repository.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::settings {

// `load_settings` for tasks on the io threads: storage steps through the
// awaitable facade, credential reads on the runtime's blocking pool.
boost::asio::awaitable<std::expected<SettingsSnapshot, std::string>> load_settings_async(
    SettingsRepository repository, async::Runtime& runtime);

}  // namespace morvane::settings
