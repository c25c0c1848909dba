// The table of audio-processing options that fill the body's "algorithms" object.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "error.hpp"
#include "flagdefs/algo.hpp"
#include "flags/flag.hpp"

namespace quillora::builder {

// Which kind of production an algorithm option fits.
enum class AlgoScope { Both, Single, Multi };

struct AlgoFlagDef {
  std::string_view Name;  // long option name, without "--"
  std::string_view JSONKey;
  flagdefs::AlgoValueKind Type;
  AlgoScope Scope;
  std::string_view Usage;
  std::string_view TrackKey;  // key of the same setting inside --track, or empty
};

namespace detail {
using Kind = flagdefs::AlgoValueKind;
}  // namespace detail

// clang-format off
inline constexpr std::array<AlgoFlagDef, 35> AlgoFlagDefs{{
    {"leveler", "leveler", detail::Kind::Switch, AlgoScope::Both, "Adaptive leveler (default: on; use =false to disable)", ""},
    {"loudness", "loudnesstarget", detail::Kind::Integer, AlgoScope::Both, "Target loudness in LUFS (default: -16). Values:\n    -13,-14,-15,-16,-18,-19,-20,-23,-24,-26,-27,-31", ""},
    {"max-peak", "maxpeak", detail::Kind::Real, AlgoScope::Both, "Max true peak in dBTP (default: 0). Values:\n    0, -0.5, -1, -1.5, -2, -3, -4, -5, -6", ""},
    {"dual-mono", "dualmono", detail::Kind::Switch, AlgoScope::Both, "Treat mono as dual-mono for loudness (-3LU offset)", ""},
    {"loudness-method", "loudnessmethod", detail::Kind::Text, AlgoScope::Both, "Loudness method (default: program):\n    program, dialog (voice-focused), rms (Audible/ACX)", ""},
    {"max-lra", "maxlra", detail::Kind::Integer, AlgoScope::Both, "Max loudness range in LU (default: 0=auto). Values:\n    0, 3, 4, 5, 6, 8, 9, 10, 12, 15, 18, 20", ""},
    {"max-s", "maxs", detail::Kind::Integer, AlgoScope::Both, "Max short-term loudness in LU above target (0=auto):\n    0, 3, 4, 5, 6, 8, 9, 10, 12", ""},
    {"max-m", "maxm", detail::Kind::Integer, AlgoScope::Both, "Max momentary loudness in LU above target (0=auto):\n    0, 8, 9, 10, 11, 12, 15, 18, 20", ""},
    {"silence-cutter", "silence_cutter", detail::Kind::Switch, AlgoScope::Both, "Cut silence segments", ""},
    {"filler-cutter", "filler_cutter", detail::Kind::Switch, AlgoScope::Both, "Cut filler words (um, uh, ...)", ""},
    {"cough-cutter", "cough_cutter", detail::Kind::Switch, AlgoScope::Both, "Cut cough segments", ""},
    {"music-cutter", "music_cutter", detail::Kind::Switch, AlgoScope::Both, "Cut music segments", ""},
    {"cut-mode", "cut_mode", detail::Kind::Text, AlgoScope::Both, "What to do with cut segments (default: apply_cuts):\n    apply_cuts:           remove from output\n    export_uncut_audio:   keep audio, export cut list\n    set_cuts_to_silence:  replace with silence", ""},
    {"filtering", "filtering", detail::Kind::Switch, AlgoScope::Single, "Adaptive filtering (default: on; use =false to disable)", "filtering"},
    {"filter-method", "filtermethod", detail::Kind::Text, AlgoScope::Single, "Filter method: hipfilter, autoeq (CLI default), bwe, studiovoice (Studio Voice Beta)", "filtermethod"},
    {"leveler-strength", "levelerstrength", detail::Kind::Integer, AlgoScope::Single, "Leveler strength (default: 100). Values:\n    0, 10, 20, 30, ..., 100, 110, 120", "levelerstrength"},
    {"compressor", "compressor", detail::Kind::Text, AlgoScope::Single, "Compressor: auto (default), soft, medium, hard, off", "compressor"},
    {"compressor-speech", "compressor_speech", detail::Kind::Text, AlgoScope::Single, "Speech compressor: auto, soft, medium, hard, off", ""},
    {"compressor-music", "compressor_music", detail::Kind::Text, AlgoScope::Single, "Music compressor: same, auto, soft, medium, hard, off", ""},
    {"leveler-strength-speech", "levelerstrength_speech", detail::Kind::Integer, AlgoScope::Single, "Speech leveler: 0, 10, 20, 30, ..., 100, 110, 120", ""},
    {"leveler-strength-music", "levelerstrength_music", detail::Kind::Integer, AlgoScope::Single, "Music leveler: -1=same as speech, 0-100 (steps of 10)", ""},
    {"music-gain", "musicgain", detail::Kind::Integer, AlgoScope::Single, "Music gain in dB (default: 0). Values:\n    -6, -5, -4, -3, -2, 0, 2, 3, 4, 5, 6", ""},
    {"ms-classifier", "msclassifier", detail::Kind::Text, AlgoScope::Single, "Music/speech classifier: on (default), speech, music", "msclassifier"},
    {"norm-loudness", "normloudness", detail::Kind::Switch, AlgoScope::Single, "Loudness normalization (default: on; =false to disable)", ""},
    {"denoise", "denoise", detail::Kind::Switch, AlgoScope::Single, "Noise/hum reduction (CLI default: on; =false to disable)", "denoise"},
    {"denoise-method", "denoisemethod", detail::Kind::Text, AlgoScope::Single, "Denoise method (CLI default: dynamic):\n    classic:            legacy noise/hum reduction\n    static:             removes constant noise only\n    dynamic:            removes noise, keeps speech+music\n    speech_isolation:   keeps speech, removes everything", "denoisemethod"},
    {"denoise-amount", "denoiseamount", detail::Kind::Integer, AlgoScope::Single, "Noise reduction in dB (default: 0=auto). Values:\n    0=auto, -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 36, 100", "denoiseamount"},
    {"deverb-amount", "deverbamount", detail::Kind::Integer, AlgoScope::Single, "Reverb reduction in dB (default: 0=full). Values:\n    0=full, -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 36, 100\n  Requires denoise-method static/dynamic/speech_isolation", "deverbamount"},
    {"debreath-amount", "debreathamount", detail::Kind::Integer, AlgoScope::Single, "Breath reduction in dB (default: -1=off). Values:\n    -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 36, 100\n  Requires denoise-method dynamic/speech_isolation", "debreathamount"},
    {"dehum", "dehum", detail::Kind::Integer, AlgoScope::Single, "Hum frequency: 0=auto, 50, 60 Hz (classic denoise only)", "dehum"},
    {"dehum-amount", "dehumamount", detail::Kind::Integer, AlgoScope::Single, "Hum reduction in dB (default: 0=auto). Values:\n    0=auto, -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 100\n  Used with classic denoise method", "dehumamount"},
    {"fade-time", "fadetime", detail::Kind::Integer, AlgoScope::Single, "Audio fade in/out time in ms: 0-5000 (default: 100)", ""},
    {"gate", "gate", detail::Kind::Switch, AlgoScope::Multi, "Noise gate (multitrack; default: on; =false to disable)", ""},
    {"crossgate", "crossgate", detail::Kind::Switch, AlgoScope::Multi, "Crosstalk/bleed reduction (multitrack; default: on)", ""},
    {"sync-tracks", "sync_tracks", detail::Kind::Switch, AlgoScope::Multi, "Sync Tracks: correct start offsets between recording devices (and clock drift if the tracks share audio) (multitrack; default: off)", ""},
}};
// clang-format on

// The value of every row, in table order.
using AlgoValues = std::array<flags::AnyFlag, AlgoFlagDefs.size()>;

// Every row unset, holding a value of its row's type.
AlgoValues NewAlgoValues();

// The row of an option name; a name that is not in the table does not compile.
consteval std::size_t AlgoRow(std::string_view name) {
  for (std::size_t i = 0; i < AlgoFlagDefs.size(); ++i)
    if (AlgoFlagDefs[i].Name == name) return i;
  throw "no such option in AlgoFlagDefs";
}

// The "algorithms" object of the set options; may be empty.
nlohmann::json BuildAlgoJSON(const AlgoValues& values);

// Refuses a set option whose scope does not fit the kind of production.
Status ValidateAlgoMode(const AlgoValues& values, bool multitrack);

}  // namespace quillora::builder
