// The production or preset body under construction, and the JSON form of each option record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "flags/parsers.hpp"

namespace quillora::builder {

// Each object holds only the fields that were given (texts: when not empty).
nlohmann::json buildSubtitles(const flags::BurnInSubtitles& s);
nlohmann::json outputFileJSON(const flags::OutputFlag& o);
nlohmann::json publishJSON(const flags::PublishFlag& p);
nlohmann::json trackJSON(const flags::TrackFlag& t);  // "type" is always "multitrack"
nlohmann::json multiInputJSON(const flags::MultiInputFlag& m);
nlohmann::json chapterJSON(const flags::ChapterFlag& c);  // "start" as HH:MM:SS.mmm

class Builder {
 public:
  // An empty body.
  static Builder New() { return Builder(); }

  // Stores one top-level value, replacing an earlier one.
  Builder& Set(const std::string& key, nlohmann::json value);

  // Each of these leaves the body unchanged when given nothing.
  Builder& AddOutputFiles(const std::vector<flags::OutputFlag>& outputs);
  Builder& AddOutgoingServices(const std::vector<flags::PublishFlag>& services);
  // The tracks first, then the intros, outros and inserts.
  Builder& AddMultiInputFiles(const std::vector<flags::TrackFlag>& tracks,
                              const std::vector<flags::MultiInputFlag>& inputs);
  Builder& AddChapters(const std::vector<flags::ChapterFlag>& chapters);
  // Start and end in seconds, each cut a two-number array.
  Builder& AddCuts(const std::vector<std::pair<double, double>>& cuts);

  // Hands the body over; the builder is left empty.
  nlohmann::json Build();

 private:
  Builder() = default;
  nlohmann::json body_ = nlohmann::json::object();
};

}  // namespace quillora::builder
