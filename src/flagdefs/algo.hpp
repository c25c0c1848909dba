// The algorithm options and the per-track algorithm keys that --track accepts.
#pragma once

#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace quillora::flagdefs {

// JSON type of an algorithm setting.
enum class AlgoValueKind { Switch, Integer, Real, Text };

// Which kind of production an algorithm option fits.
enum class AlgoScope { Both, Single, Multi };

// A row spells out each name of a setting, because no single rule derives one from another:
// max-peak becomes maxpeak, silence-cutter becomes silence_cutter and loudness becomes
// loudnesstarget. The views own nothing. Those in the table below point at string literals, which
// live as long as the program; a row built elsewhere must keep its text alive while it is in use.
struct AlgoFlagDef {
  std::string_view Name;  // long option name, without "--"
  std::string_view JSONKey;
  // For a row with a TrackKey this also picks the typed set in TrackAlgoKeySets. max-peak is the
  // one Real row and has no TrackKey; giving it one would add no key, as `file` drops that kind.
  AlgoValueKind Type;
  // Not read by buildTrackAlgoKeys, which goes by TrackKey alone. In the present table the rows
  // with a TrackKey are all Single; the Both and Multi rows have none.
  AlgoScope Scope;
  // The defaults and allowed values named here are prose: the row has no other field for them, so
  // the wording must be kept in step with the real behaviour by hand. Continuation lines carry
  // their own indentation after each "\n".
  std::string_view Usage;
  // An empty key makes buildTrackAlgoKeys skip the row. In the present table 12 rows set it, each
  // to the same text as its JSONKey: denoise-amount has denoiseamount in both.
  std::string_view TrackKey;  // key of the same setting inside --track, or empty
};

// The audio-processing options that fill the body's "algorithms" object, in option order.
// clang-format off
inline constexpr std::array<AlgoFlagDef, 35> AlgoFlagDefs{{
    {"leveler", "leveler", AlgoValueKind::Switch, AlgoScope::Both, "Adaptive leveler (default: on; use =false to disable)", ""},
    {"loudness", "loudnesstarget", AlgoValueKind::Integer, AlgoScope::Both, "Target loudness in LUFS (default: -16). Values:\n    -13,-14,-15,-16,-18,-19,-20,-23,-24,-26,-27,-31", ""},
    {"max-peak", "maxpeak", AlgoValueKind::Real, AlgoScope::Both, "Max true peak in dBTP (default: 0). Values:\n    0, -0.5, -1, -1.5, -2, -3, -4, -5, -6", ""},
    {"dual-mono", "dualmono", AlgoValueKind::Switch, AlgoScope::Both, "Treat mono as dual-mono for loudness (-3LU offset)", ""},
    {"loudness-method", "loudnessmethod", AlgoValueKind::Text, AlgoScope::Both, "Loudness method (default: program):\n    program, dialog (voice-focused), rms (Audible/ACX)", ""},
    {"max-lra", "maxlra", AlgoValueKind::Integer, AlgoScope::Both, "Max loudness range in LU (default: 0=auto). Values:\n    0, 3, 4, 5, 6, 8, 9, 10, 12, 15, 18, 20", ""},
    {"max-s", "maxs", AlgoValueKind::Integer, AlgoScope::Both, "Max short-term loudness in LU above target (0=auto):\n    0, 3, 4, 5, 6, 8, 9, 10, 12", ""},
    {"max-m", "maxm", AlgoValueKind::Integer, AlgoScope::Both, "Max momentary loudness in LU above target (0=auto):\n    0, 8, 9, 10, 11, 12, 15, 18, 20", ""},
    {"silence-cutter", "silence_cutter", AlgoValueKind::Switch, AlgoScope::Both, "Cut silence segments", ""},
    {"filler-cutter", "filler_cutter", AlgoValueKind::Switch, AlgoScope::Both, "Cut filler words (um, uh, ...)", ""},
    {"cough-cutter", "cough_cutter", AlgoValueKind::Switch, AlgoScope::Both, "Cut cough segments", ""},
    {"music-cutter", "music_cutter", AlgoValueKind::Switch, AlgoScope::Both, "Cut music segments", ""},
    {"cut-mode", "cut_mode", AlgoValueKind::Text, AlgoScope::Both, "What to do with cut segments (default: apply_cuts):\n    apply_cuts:           remove from output\n    export_uncut_audio:   keep audio, export cut list\n    set_cuts_to_silence:  replace with silence", ""},
    {"filtering", "filtering", AlgoValueKind::Switch, AlgoScope::Single, "Adaptive filtering (default: on; use =false to disable)", "filtering"},
    {"filter-method", "filtermethod", AlgoValueKind::Text, AlgoScope::Single, "Filter method: hipfilter, autoeq (CLI default), bwe, studiovoice (Studio Voice Beta)", "filtermethod"},
    {"leveler-strength", "levelerstrength", AlgoValueKind::Integer, AlgoScope::Single, "Leveler strength (default: 100). Values:\n    0, 10, 20, 30, ..., 100, 110, 120", "levelerstrength"},
    {"compressor", "compressor", AlgoValueKind::Text, AlgoScope::Single, "Compressor: auto (default), soft, medium, hard, off", "compressor"},
    {"compressor-speech", "compressor_speech", AlgoValueKind::Text, AlgoScope::Single, "Speech compressor: auto, soft, medium, hard, off", ""},
    {"compressor-music", "compressor_music", AlgoValueKind::Text, AlgoScope::Single, "Music compressor: same, auto, soft, medium, hard, off", ""},
    {"leveler-strength-speech", "levelerstrength_speech", AlgoValueKind::Integer, AlgoScope::Single, "Speech leveler: 0, 10, 20, 30, ..., 100, 110, 120", ""},
    {"leveler-strength-music", "levelerstrength_music", AlgoValueKind::Integer, AlgoScope::Single, "Music leveler: -1=same as speech, 0-100 (steps of 10)", ""},
    {"music-gain", "musicgain", AlgoValueKind::Integer, AlgoScope::Single, "Music gain in dB (default: 0). Values:\n    -6, -5, -4, -3, -2, 0, 2, 3, 4, 5, 6", ""},
    {"ms-classifier", "msclassifier", AlgoValueKind::Text, AlgoScope::Single, "Music/speech classifier: on (default), speech, music", "msclassifier"},
    {"norm-loudness", "normloudness", AlgoValueKind::Switch, AlgoScope::Single, "Loudness normalization (default: on; =false to disable)", ""},
    {"denoise", "denoise", AlgoValueKind::Switch, AlgoScope::Single, "Noise/hum reduction (CLI default: on; =false to disable)", "denoise"},
    {"denoise-method", "denoisemethod", AlgoValueKind::Text, AlgoScope::Single, "Denoise method (CLI default: dynamic):\n    classic:            legacy noise/hum reduction\n    static:             removes constant noise only\n    dynamic:            removes noise, keeps speech+music\n    speech_isolation:   keeps speech, removes everything", "denoisemethod"},
    {"denoise-amount", "denoiseamount", AlgoValueKind::Integer, AlgoScope::Single, "Noise reduction in dB (default: 0=auto). Values:\n    0=auto, -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 36, 100", "denoiseamount"},
    {"deverb-amount", "deverbamount", AlgoValueKind::Integer, AlgoScope::Single, "Reverb reduction in dB (default: 0=full). Values:\n    0=full, -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 36, 100\n  Requires denoise-method static/dynamic/speech_isolation", "deverbamount"},
    {"debreath-amount", "debreathamount", AlgoValueKind::Integer, AlgoScope::Single, "Breath reduction in dB (default: -1=off). Values:\n    -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 36, 100\n  Requires denoise-method dynamic/speech_isolation", "debreathamount"},
    {"dehum", "dehum", AlgoValueKind::Integer, AlgoScope::Single, "Hum frequency: 0=auto, 50, 60 Hz (classic denoise only)", "dehum"},
    {"dehum-amount", "dehumamount", AlgoValueKind::Integer, AlgoScope::Single, "Hum reduction in dB (default: 0=auto). Values:\n    0=auto, -1=off, 3, 6, 9, 12, 15, 18, 24, 30, 100\n  Used with classic denoise method", "dehumamount"},
    {"fade-time", "fadetime", AlgoValueKind::Integer, AlgoScope::Single, "Audio fade in/out time in ms: 0-5000 (default: 100)", ""},
    {"gate", "gate", AlgoValueKind::Switch, AlgoScope::Multi, "Noise gate (multitrack; default: on; =false to disable)", ""},
    {"crossgate", "crossgate", AlgoValueKind::Switch, AlgoScope::Multi, "Crosstalk/bleed reduction (multitrack; default: on)", ""},
    {"sync-tracks", "sync_tracks", AlgoValueKind::Switch, AlgoScope::Multi, "Sync Tracks: correct start offsets between recording devices (and clock drift if the tracks share audio) (multitrack; default: off)", ""},
}};
// clang-format on

// Keys that only tracks know (no production-wide option).
struct TrackOnlyKey {
  // Must not be empty: unlike the option rows, these keys are filed without a test for "", so an
  // empty one would land in the sets.
  std::string_view Key;
  // Switch, Integer or Text; a key of kind Real would be left out of every set.
  AlgoValueKind Kind;
};
// The size is written out and must match the rows. A number too small does not compile; one too
// large leaves an entry with an empty Key and Kind Switch, which would put "" into All and Bool.
inline constexpr std::array<TrackOnlyKey, 6> kTrackOnlyKeys{{
    {"backforeground", AlgoValueKind::Text},
    {"backgroundgain", AlgoValueKind::Integer},
    {"ducking_fadetime", AlgoValueKind::Integer},
    {"gain", AlgoValueKind::Integer},
    {"pan", AlgoValueKind::Text},
    {"loop_trim", AlgoValueKind::Switch},
}};

// All is the union of the other three, so a lookup there tells whether a key is known, and the
// typed sets tell what kind of value it takes. With the present tables All has 18 keys, 12 from
// option rows and 6 track-only ones, split into 3 in Bool, 9 in Int and 6 in Text. A key filed
// twice with one kind is stored once; with two kinds it would sit in two typed sets.
struct TrackAlgoKeySets {
  // The sets own their strings and so do not depend on the rows they were built from. std::less<>
  // lets find and contains take a std::string_view without building a std::string.
  std::set<std::string, std::less<>> All;
  std::set<std::string, std::less<>> Bool;
  std::set<std::string, std::less<>> Int;
  std::set<std::string, std::less<>> Text;
};

// Files the track keys of `rows` by kind, then adds the track-only keys.
TrackAlgoKeySets buildTrackAlgoKeys(std::span<const AlgoFlagDef> rows);

// The key sets of AlgoFlagDefs, computed once.
const TrackAlgoKeySets& TrackAlgoKeys();

}  // namespace quillora::flagdefs
