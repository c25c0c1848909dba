// The option record parsers: the first byte picks the parser, the rest is the option's value.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "flags/parsers.hpp"
#include "fuzz_util.hpp"

using namespace quillora;

// Picks an option parser by the first byte modulo 10 and checks limits on what most of the cases
// accept; a refused value is not a failure. Empty input has no selector byte and returns at once,
// while a single byte gives the parser an empty value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      if (auto o = flags::ParseOutput(in)) {
        if (o->Subtitles && o->Subtitles->StyleMode.size() > 0) {
          fuzz::check(flags::inList(o->Subtitles->StyleMode, flags::kSubtitleStyleModes),
                      "subtitle style outside its list");
        }
      }
      break;
    // The result is dropped, so this case only exercises the parser.
    case 1:
      (void)flags::ParsePublish(in);
      break;
    case 2:
      if (auto t = flags::ParseTrack(in)) {
        fuzz::check(!t->Offset || std::isfinite(*t->Offset), "track offset not finite");
      }
      break;
    case 3:
    case 4:
    case 5: {
      static constexpr std::string_view kKinds[] = {"intro", "outro", "insert"};
      // The remainder less 3 indexes kKinds: a first byte of 14 leaves 4, so index 1, "outro".
      if (auto m = flags::ParseMultiInput(in, kKinds[data[0] % 10 - 3])) {
        fuzz::check(!m->Backgroundgain || flags::isAllowedBackgroundGain(*m->Backgroundgain),
                    "background gain outside its list");
        fuzz::check(!m->DuckingFadetime || flags::isAllowedDuckingFadetime(*m->DuckingFadetime),
                    "fade time outside its list");
      }
      break;
    }
    case 6:
      if (auto c = flags::ParseChapter(in)) {
        fuzz::check(!c->Start || std::isfinite(*c->Start), "chapter start not finite");
      }
      break;
    case 7:
      if (auto c = flags::ParseCut(in)) {
        fuzz::check(std::isfinite(c->first) && std::isfinite(c->second), "cut not finite");
      }
      break;
    case 8:
      if (auto s = flags::ParseSegment(in)) {
        fuzz::check(std::isfinite(s->Start) && std::isfinite(s->Stop), "segment not finite");
      }
      break;
    case 9: {
      // The first '=' splits name from value, so "a=b=c" gives "a" and "b=c". Without one, eq is
      // npos, substr takes the whole text as the name and the value is empty.
      auto eq = in.find('=');
      std::string_view value = eq == std::string_view::npos ? "" : in.substr(eq + 1);
      (void)flags::convertTrackAlgoValue(in.substr(0, eq), value);
      break;
    }
  }
  return 0;
}
