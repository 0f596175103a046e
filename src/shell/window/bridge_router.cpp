#include "shell/window/bridge_router.hpp"

#include <memory>

#include <nlohmann/json.hpp>

namespace morvane::shell {

namespace {

std::string error_reply(std::string_view text) { return bridge_reply_text(app::error_answer(text)); }

std::string ok_reply(const nlohmann::json& value) { return bridge_reply_text(app::ok_answer(value.dump())); }

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string window_op(std::string_view op, WindowActions& actions) {
  if (op == "minimize") {
    actions.minimize();
  } else if (op == "toggle_maximize") {
    actions.toggle_maximize();
  } else if (op == "is_maximized") {
    return ok_reply(actions.is_maximized());
  } else if (op == "start_dragging") {
    actions.start_dragging();
  } else if (op == "close") {
    actions.request_close();
  } else if (op == "destroy") {
    actions.destroy();
  } else {
    return error_reply("Unknown window operation: " + std::string(op));
  }
  return ok_reply(nullptr);
}

}  // namespace

std::string bridge_reply_text(const app::Answer& answer) {
  std::string text = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  text += answer.json;
  text += '}';
  return text;
}

void route_bridge_message(std::string_view message, std::string_view token, app::Dispatcher& dispatcher,
                          WindowActions& actions, BridgeReply reply) {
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
  const std::string* kind = text_of("kind");
  if (kind != nullptr && *kind == "invoke") {
    const std::string* cmd = text_of("cmd");
    if (cmd == nullptr) {
      reply(error_reply("invalid bridge message: missing cmd"));
      return;
    }
    app::Invocation invocation;
    invocation.command = *cmd;
    auto args = parsed.find("args");
    invocation.payload = args == parsed.end() ? nlohmann::json::object() : std::move(*args);
    auto shared = std::make_shared<BridgeReply>(std::move(reply));
    invocation.responder = [shared](app::Answer answer) { (*shared)(bridge_reply_text(answer)); };
    dispatcher.dispatch(std::move(invocation));
    return;
  }
  if (kind != nullptr && *kind == "window") {
    const std::string* op = text_of("op");
    reply(op == nullptr ? error_reply("invalid bridge message: missing op") : window_op(*op, actions));
    return;
  }
  if (kind != nullptr && *kind == "open_url") {
    const std::string* url = text_of("url");
    if (url == nullptr) {
      reply(error_reply("invalid bridge message: missing url"));
      return;
    }
    auto opened = actions.open_url(*url);
    reply(opened ? ok_reply(nullptr) : error_reply(opened.error()));
    return;
  }
  reply(error_reply("invalid bridge message: unknown kind"));
}

}  // namespace morvane::shell
