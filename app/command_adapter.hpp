// How a command handler is called: its shared state objects and its
// arguments are taken from the call, in the handler's parameter order, and
// its Result becomes the answer. A handler is a plain function
//
//   Result<T> name(AppState&, const std::string& session_id, ...);
//
// whose leading parameters are shared state objects (AppState&,
// CompareRegistry&, FolderSync& or the whole Application&) and whose other
// parameters are the arguments, one per key of its table row. An argument
// is read into the parameter's type with the argument readers of the
// payload types; a std::optional<T> parameter is an optional argument
// (absent or null gives none). A member of the argument object that is no
// key of the row, or a key given twice, refuses the call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/arguments.hpp"

namespace cv::app {

class AppState;
class CompareRegistry;
struct FolderSync;

// The shared state objects the commands take, built once at start-up. The
// application itself is the handle of the commands that reach the folder
// sync through it.
struct Application {
  std::shared_ptr<AppState> state;
  std::shared_ptr<FolderSync> folder_sync;
  std::shared_ptr<CompareRegistry> compares;
};

// How the call is answered: ok resolves it with `json`, otherwise it is
// rejected with `json` (the error reply object or a plain JSON string).
struct CommandOutcome {
  bool ok = false;
  std::string json;
};

// The rejection of inputs that cannot be taken: the text as a JSON string.
CommandOutcome input_failure(std::string_view text);
// The rejection of a failed handler: the error reply object.
CommandOutcome handler_failure(const AppError& error);

// The shared state objects a handler may take, in the words of the table.
enum class StateKind : std::uint8_t { app_state, folder_sync, compare_registry, application };

inline constexpr std::size_t kMaxArgumentKeys = 7;
inline constexpr std::size_t kMaxStates = 2;

using CommandRunner = CommandOutcome (*)(Application& app, std::string_view command,
                                         const json::Value& args,
                                         std::span<const std::string_view> keys);

// What the table holds of one command besides its name: its handler with
// the argument keys and state objects it takes, or, for the one command the
// dispatcher answers at once, the reply.
struct CommandSpec {
  std::array<std::string_view, kMaxArgumentKeys> key_storage{};
  std::size_t key_count = 0;
  std::array<StateKind, kMaxStates> state_storage{};
  std::size_t state_count = 0;
  CommandRunner run = nullptr;
  // Takes the inputs as `run` does and stops before the handler: the
  // input failure, or ok with null. For tools that check calls without
  // acting on them.
  CommandRunner read_inputs = nullptr;
  std::string (*immediate)() = nullptr;

  constexpr std::span<const std::string_view> keys() const { return {key_storage.data(), key_count}; }
  constexpr std::span<const StateKind> states() const { return {state_storage.data(), state_count}; }
};

struct CommandRow {
  std::string_view name;
  CommandSpec spec;
};

// The command table: every command in name order.
std::span<const CommandRow> command_table();

namespace adapter {

template <class P>
inline constexpr bool is_state_param =
    std::is_same_v<P, AppState&> || std::is_same_v<P, CompareRegistry&> ||
    std::is_same_v<P, FolderSync&> || std::is_same_v<P, Application&>;

template <class P>
constexpr StateKind state_kind() {
  if constexpr (std::is_same_v<P, AppState&>) return StateKind::app_state;
  if constexpr (std::is_same_v<P, FolderSync&>) return StateKind::folder_sync;
  if constexpr (std::is_same_v<P, CompareRegistry&>) return StateKind::compare_registry;
  return StateKind::application;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  static constexpr std::size_t count = sizeof...(P);
  // The number of leading state parameters; a state parameter after an
  // argument is a mistake the row refuses to compile.
  static constexpr std::size_t state_count = [] {
    constexpr bool flags[] = {is_state_param<P>..., false};
    std::size_t n = 0;
    while (n < sizeof...(P) && flags[n]) ++n;
    return n;
  }();
  static constexpr bool states_lead = [] {
    constexpr bool flags[] = {is_state_param<P>..., false};
    for (std::size_t i = state_count; i < sizeof...(P); ++i) {
      if (flags[i]) return false;
    }
    return true;
  }();
};

template <class T>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

// The failure of a file path among the arguments that the system calls
// would cut at a NUL character (and so name another file): a string
// argument "path" or "folder", or the "path" member of an object argument.
// Checked once here for every command, before its arguments are read.
std::optional<AppError> path_argument_failure(const json::Value& args,
                                              std::span<const std::string_view> keys);

// The rejection of a member of the argument object that is none of `keys`,
// or of a key given twice, as a fault of the object as a whole (the key
// `args`, as for a payload that is no object). A misspelt optional argument would otherwise
// read as absent, which some commands take as "all" (clear_history) or as
// "no check" (the base of update_script_sql), and of a repeated key only
// the first would count. Commands without arguments are not asked: they
// ignore what the call carries.
std::optional<std::string> argument_keys_failure(const json::Value& args, std::string_view command,
                                                 std::span<const std::string_view> keys);

// The text a missing state object is rejected with.
std::string state_missing_message(StateKind kind, std::string_view command);

// The state object of parameter type P, or null when it is not registered.
template <class P>
std::remove_reference_t<P>* state_of(Application& app) {
  if constexpr (std::is_same_v<P, Application&>) {
    return &app;
  } else if constexpr (std::is_same_v<P, AppState&>) {
    return app.state.get();
  } else if constexpr (std::is_same_v<P, FolderSync&>) {
    return app.folder_sync.get();
  } else {
    return app.compares.get();
  }
}

// Reads one argument into `out`; the failure is the rejection text.
template <class T>
std::optional<std::string> read_into(T& out, const json::Value& args, std::string_view command,
                                     std::string_view key) {
  if constexpr (is_optional<T>::value) {
    auto read = read_optional_arg<typename T::value_type>(args, command, key);
    if (!read) return std::move(read.error());
    out = std::move(*read);
  } else {
    auto read = read_arg<T>(args, command, key);
    if (!read) return std::move(read.error());
    out = std::move(*read);
  }
  return std::nullopt;
}

template <class Sig, std::size_t I>
using ParamAt = std::tuple_element_t<I, typename Sig::Params>;

template <auto Handler, bool kRunHandler, std::size_t... S, std::size_t... A>
CommandOutcome invoke(Application& app, std::string_view command, const json::Value& args,
                      std::span<const std::string_view> keys, std::index_sequence<S...>,
                      std::index_sequence<A...>) {
  using Sig = Signature<decltype(Handler)>;
  constexpr std::size_t kStates = sizeof...(S);
  (void)args;
  (void)keys;

  // State objects first, in parameter order.
  std::tuple<std::remove_reference_t<ParamAt<Sig, S>>*...> states{
      state_of<ParamAt<Sig, S>>(app)...};
  std::optional<std::string> failure;
  if constexpr (sizeof...(S) > 0) {
    auto check = [&](const void* object, StateKind kind) {
      if (!failure && object == nullptr) failure = state_missing_message(kind, command);
    };
    (check(std::get<S>(states), state_kind<ParamAt<Sig, S>>()), ...);
    if (failure) return input_failure(*failure);
  }

  // A path cut at a NUL would name another file: refused before the
  // arguments are read, whatever else the call holds.
  if (std::optional<AppError> bad_path = path_argument_failure(args, keys)) {
    return handler_failure(*bad_path);
  }

  // Then the arguments by key; the first failure stops the reading.
  std::tuple<std::decay_t<ParamAt<Sig, kStates + A>>...> values;
  if constexpr (sizeof...(A) > 0) {
    (void)((failure = read_into(std::get<A>(values), args, command, keys[A]), !failure) && ...);
    // After the arguments, so a call refused today keeps its message.
    if (!failure) failure = argument_keys_failure(args, command, keys);
    if (failure) return input_failure(*failure);
  }

  if constexpr (!kRunHandler) {
    return {true, "null"};
  } else {
    auto result = Handler(*std::get<S>(states)..., std::move(std::get<A>(values))...);
    if (!result) return handler_failure(result.error());
    using Value = typename ResultValue<typename Sig::Result>::type;
    if constexpr (std::is_void_v<Value>) {
      return {true, "null"};
    } else if constexpr (std::is_same_v<Value, json::RawJson>) {
      return {true, std::move(result->text)};
    } else {
      return {true, json::to_json(*result)};
    }
  }
}

template <auto Handler, bool kRunHandler = true>
CommandOutcome run(Application& app, std::string_view command, const json::Value& args,
                   std::span<const std::string_view> keys) {
  using Sig = Signature<decltype(Handler)>;
  return invoke<Handler, kRunHandler>(app, command, args, keys,
                                      std::make_index_sequence<Sig::state_count>{},
                                      std::make_index_sequence<Sig::count - Sig::state_count>{});
}

template <class Sig, std::size_t... S>
constexpr void fill_states(CommandSpec& spec, std::index_sequence<S...>) {
  ((spec.state_storage[S] = state_kind<ParamAt<Sig, S>>()), ...);
}

template <auto Handler, std::size_t N>
constexpr CommandSpec make_spec(const std::array<std::string_view, N>& keys) {
  using Sig = Signature<decltype(Handler)>;
  static_assert(Sig::states_lead, "shared state parameters come before the arguments");
  static_assert(Sig::state_count <= kMaxStates);
  static_assert(N <= kMaxArgumentKeys);
  static_assert(Sig::count - Sig::state_count == N,
                "one argument key per handler parameter after the state objects");
  CommandSpec spec;
  for (std::size_t i = 0; i < N; ++i) spec.key_storage[i] = keys[i];
  spec.key_count = N;
  fill_states<Sig>(spec, std::make_index_sequence<Sig::state_count>{});
  spec.state_count = Sig::state_count;
  spec.run = &run<Handler>;
  spec.read_inputs = &run<Handler, false>;
  return spec;
}

}  // namespace adapter

// A table row's command: the handler and its argument keys in order.
template <auto Handler, std::size_t N>
constexpr CommandSpec command(const std::string_view (&keys)[N]) {
  return adapter::make_spec<Handler, N>(std::to_array(keys));
}
template <auto Handler>
constexpr CommandSpec command() {
  return adapter::make_spec<Handler, 0>(std::array<std::string_view, 0>{});
}
// A command answered inside the dispatcher, before it returns, with the
// reply `reply` gives; it takes no task, state or argument.
constexpr CommandSpec answered_at_once(std::string (*reply)()) {
  CommandSpec spec;
  spec.immediate = reply;
  return spec;
}

}  // namespace cv::app
