#pragma once
// What a host (the window, or the browser host used by tests) offers the core.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/event_sink.hpp"

namespace marlix {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, e.g. "png"
};

struct DialogRequest {
  enum class Mode { PickFolder, OpenFile, OpenFiles, SaveFile };
  Mode mode = Mode::OpenFile;
  std::vector<DialogFilter> filters;
  std::string proposed_name;  // save dialogs only
};

struct DialogAnswer {
  std::vector<std::filesystem::path> paths;  // empty when cancelled
  bool non_local = false;                    // the choice has no local path
};

class Host : public EventSink {
 public:
  // Shows a native dialog and waits for the user. Called on the blocking pool, never on the event loop.
  virtual DialogAnswer run_dialog(const DialogRequest& request) = 0;
};

}  // namespace marlix
