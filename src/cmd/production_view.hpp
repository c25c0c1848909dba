// How one command shows a production run as it goes: the events as lines on standard error, a
// spinner while it waits, in the text and quiet modes (the JSON modes keep standard error for
// the failure, if any).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/run.hpp"
#include "engine/engine.hpp"
#include "progress/progress.hpp"

namespace quillora::cmd {

class ProductionView {
 public:
  // `verbose`: a line for each new status while waiting.
  ProductionView(const Run& run, bool verbose = false);
  ~ProductionView();
  ProductionView(const ProductionView&) = delete;
  ProductionView& operator=(const ProductionView&) = delete;

  // The view as the engine's event sink; it must outlive the run.
  engine::Events events();
  void show(const engine::Event& e);

 private:
  void line(const std::string& text);
  void spin(const std::string& message);

  const Run& run_;
  bool verbose_;
  bool lines_;
  std::unique_ptr<progress::Spinner> spinner_;
  int previous_ = -1;
};

}  // namespace quillora::cmd
