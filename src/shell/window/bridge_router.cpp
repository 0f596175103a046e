/*
 * Turns one JSON message from the page into a shell action or a dispatcher call, and the outcome
 * into reply text. route_bridge_message checks the token first, then the command name, then the
 * window's grant, and answers with an error at the first check that fails. Shell commands run and
 * reply before it returns. Other commands leave with a responder that replies whenever the
 * dispatcher has an answer.
 */
#include "shell/window/bridge_router.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/window/shell_permissions.hpp"

namespace morvane::shell {

namespace {

std::string error_reply(std::string_view text) { return bridge_reply_text(app::error_answer(text)); }

std::string ok_reply(const nlohmann::json& value) { return bridge_reply_text(app::ok_answer(value.dump())); }

// Collects the differences of all byte pairs before judging, so the time taken does not show where
// the first difference lies. Only a difference in length returns early.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A granted shell command, run on the window.
std::string run_shell_command(const ShellCommand& command, const nlohmann::json& args, WindowActions& actions) {
  if (command.component == "window") {
    const auto& name = command.name;
    if (name == "minimize") {
      actions.minimize();
    } else if (name == "toggle_maximize") {
      actions.toggle_maximize();
    } else if (name == "start_dragging") {
      actions.start_dragging();
    } else if (name == "close") {
      actions.request_close();
    } else if (name == "destroy") {
      actions.destroy();
    } else {
      // Names other than the five actions above are queries, and their value becomes the reply.
      return ok_reply(actions.query(name, args));
    }
    return ok_reply(nullptr);
  }
  if (command.component == "opener") {
    const auto url = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string()) {
      return error_reply("invalid args `url` for command `open_url`");
    }
    auto opened = actions.open_url(url->get<std::string>());
    return opened ? ok_reply(nullptr) : error_reply(opened.error());
  }
  if (command.component == "process") {
    actions.restart();
    return ok_reply(nullptr);
  }
  // Event subscriptions live in the page's bridge; the back end keeps none.
  return ok_reply(nullptr);
}

}  // namespace

std::string bridge_reply_text(const app::Answer& answer) {
  std::string text = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  // The answer's JSON is spliced in unquoted, so it must already be valid JSON text: 5 gives
  // {"ok":true,"value":5}.
  text += answer.json;
  text += '}';
  return text;
}

void route_bridge_message(std::string_view message, std::string_view token, app::Dispatcher& dispatcher,
                          WindowActions& actions, BridgeReply reply) {
  // With exceptions off, malformed text parses to a discarded value. That is not an object, so
  // text_of finds no token and the message is refused.
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  const auto text_of = [&](const char* key) -> const std::string* {
    if (!parsed.is_object()) return nullptr;
    auto found = parsed.find(key);
    return found != parsed.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* sent_token = text_of("token");
  if (sent_token == nullptr || !tokens_equal(*sent_token, token)) {
    reply(error_reply(kBridgeRefused));
    return;
  }
  const std::string* cmd = text_of("cmd");
  if (cmd == nullptr) {
    reply(error_reply("invalid bridge message: missing cmd"));
    return;
  }
  // The token was found above, so parsed is known to be an object here.
  auto args = parsed.find("args");
  if (auto shell_command = parse_shell_command(*cmd)) {
    if (!shell_command_allowed(*shell_command, kMainWindowLabel)) {
      reply(error_reply(not_allowed_text(*shell_command)));
      return;
    }
    reply(run_shell_command(*shell_command, args == parsed.end() ? nlohmann::json::object() : *args, actions));
    return;
  }
  app::Invocation invocation;
  invocation.command = *cmd;
  invocation.payload = args == parsed.end() ? nlohmann::json::object() : std::move(*args);
  // BridgeReply is move-only; holding it through a shared pointer keeps the responder lambda
  // copyable.
  auto shared = std::make_shared<BridgeReply>(std::move(reply));
  invocation.responder = [shared](app::Answer answer) { (*shared)(bridge_reply_text(answer)); };
  dispatcher.dispatch(std::move(invocation));
}

}  // namespace morvane::shell
