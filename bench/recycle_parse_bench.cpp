// Reading a large album-list answer in its script-callback form: the whole-text parse fails, no
// callback page marker is there, so the brace scan meets every '{' of the answer.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "qzone/qzone_json.h"

namespace {

// About one megabyte: "shine0({...});" with `count` albums of QQ Zone's usual shape.
std::string album_list_answer(int count) {
  std::string body =
      R"(shine0({"code":0,"subcode":0,"message":"","default":0,"data":{"albumsInUser":)";
  body += std::to_string(count) + R"(,"album":[)";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i) body += ',';
    body += R"({"id":"V13Zx)" + n + R"(","name":"旅行相册 )" + n +
            R"(","desc":"{去年夏天} 的照片","createtime":1690000000,"modifytime":1700000000,)"
            R"("lastuploadtime":1700000000,"priv":1,"total":)" +
            n +
            R"(,"pre":"https://a1.qpic.cn/psc?/V13Zx/ruAMsa53pVQWN7FLK88i5qb*abc/m&ek=1&kp=1",)"
            R"("classid":100,"viewtype":0,"allowAccess":1,"bitmap":"10000000",)"
            R"("handset":{"type":0,"name":""},"comment":[],"order":)" +
            n + "}";
  }
  body += R"(],"mode":2}});)";
  return body;
}

void BM_ParseAlbumListCallback(benchmark::State& state) {
  const std::string body = album_list_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = qzone::parse_qzone_json(body);
    if (!value) {
      state.SkipWithError(value.error().c_str());
      return;
    }
    auto checked = qzone::ensure_qzone_success(std::move(*value));
    benchmark::DoNotOptimize(checked);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseAlbumListCallback)->Arg(2800)->Unit(benchmark::kMillisecond);

// For scale: the general JSON reader on the same object without its callback wrapper, the least
// any reading into a JSON value costs on this machine.
void BM_GeneralReaderSameObject(benchmark::State& state) {
  const std::string body = album_list_answer(static_cast<int>(state.range(0)));
  const std::string object = body.substr(7, body.size() - 9);
  for (auto _ : state) {
    auto value = common::parse_json(object);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object.size()));
}
BENCHMARK(BM_GeneralReaderSameObject)->Arg(2800)->Unit(benchmark::kMillisecond);

// Fifty megabytes of '{': every byte is a start of the brace scan and none of them holds an object.
void BM_ParseOpeningBraces(benchmark::State& state) {
  const std::string body(50 * 1024 * 1024, '{');
  for (auto _ : state) {
    auto value = qzone::parse_qzone_json(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseOpeningBraces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
