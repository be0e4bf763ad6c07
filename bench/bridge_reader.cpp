// What the shell's main thread spends on one bridge message of a flood, in a
// JavaScriptCore context of its own (the engine's IPC and its copy of the
// message into the UI process are not counted): a keyless message of 1 MiB
// alike to the one before it, one with an id of its own (read from its head),
// a message with the key, and, for scale, what the bare window of
// bench_bridge_flood_bare does per message (its length and a new answer).
//   build-plain/bench/bench_bridge_reader

#include <benchmark/benchmark.h>

#include <string>

#include "shell/bridge_reader.h"

namespace {

constexpr const char* kKey = "0123456789abcdef";

JSCContext* context() {
  static JSCContext* const shared = jsc_context_new();
  return shared;
}

// A message of 1 MiB (UTF-16 units) with this id and, unless `keyed` is false,
// the key in front.
JSCValue* flood_message(int id, bool keyed = false) {
  const std::string head = std::string(keyed ? "'{\"key\":\"0123456789abcdef\"," : "'{") + "\"id\":" +
                           std::to_string(id) + ",\"cmd\":\"current_status\",\"args\":\"'";
  const std::string js = "(" + head + " + 'x'.repeat(1048576)).slice(0, 1048574) + '\"}'";
  return jsc_context_evaluate(context(), js.c_str(), -1);
}

// The shell's answer to a refused message; the keyed one stands for a command that ran.
std::string refusal_text(const larkspur::BridgeMessage& verdict) {
  return larkspur::json_text(verdict.refusal ? larkspur::refusal(verdict.id, *verdict.refusal)
                                             : nlohmann::json{{"ok", true}});
}

void answer(larkspur::BridgeReader& reader, JSCValue* message) {
  JSCValue* value = reader.answer(message, refusal_text);
  benchmark::DoNotOptimize(value);
  g_object_unref(value);
}

void KeylessAlikeToTheLast(benchmark::State& state) {
  larkspur::BridgeReader reader(kKey);
  JSCValue* message = flood_message(1);
  for (auto _ : state) answer(reader, message);
  g_object_unref(message);
}
BENCHMARK(KeylessAlikeToTheLast);

void KeylessEachWithAnIdOfItsOwn(benchmark::State& state) {
  larkspur::BridgeReader reader(kKey);
  JSCValue* messages[] = {flood_message(1), flood_message(2)};
  size_t next = 0;
  for (auto _ : state) answer(reader, messages[next++ % 2]);
  for (JSCValue* message : messages) g_object_unref(message);
}
BENCHMARK(KeylessEachWithAnIdOfItsOwn);

void WithTheKey(benchmark::State& state) {
  larkspur::BridgeReader reader(kKey);
  JSCValue* message = flood_message(1, true);
  for (auto _ : state) answer(reader, message);
  g_object_unref(message);
}
BENCHMARK(WithTheKey);

void BareWindowHandler(benchmark::State& state) {
  JSCValue* message = flood_message(1);
  for (auto _ : state) {
    JSCValue* length = jsc_value_object_get_property(message, "length");
    benchmark::DoNotOptimize(jsc_value_to_double(length));
    g_object_unref(length);
    JSCValue* value =
        jsc_value_new_string(context(), R"({"id":1,"ok":false,"error":"Command current_status not allowed by ACL"})");
    benchmark::DoNotOptimize(value);
    g_object_unref(value);
  }
  g_object_unref(message);
}
BENCHMARK(BareWindowHandler);

}  // namespace

BENCHMARK_MAIN();
