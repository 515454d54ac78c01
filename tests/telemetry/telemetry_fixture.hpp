/*
 * Gives a telemetry test its own configuration folder, switches the two telemetry preferences
 * through the settings store, and reads the telemetry file back from disk.
 */
#pragma once

#include <filesystem>
#include <string>

#include "core/settings/settings_store.hpp"
#include "core/telemetry/telemetry_store.hpp"
#include "support/sandbox.hpp"

namespace kestro::telemetry::test_support {

// A sandbox whose settings switch usage metrics and crash reports as a test asks.
struct TelemetrySandbox {
  kestro::test::Sandbox sandbox;

  std::filesystem::path file() const { return sandbox.config_dir() / "telemetry.json"; }

  void set_preferences(bool usage_metrics, bool crash_reports) {
    // Starts from the settings already stored, so that saving changes the telemetry preferences
    // and leaves the others as loaded.
    settings::Settings s = settings::load_settings_or_default();
    s.telemetry_preferences = {usage_metrics, crash_reports};
    if (!settings::save_settings_blocking(s)) throw std::runtime_error("settings not saved");
  }

  TelemetrySnapshot stored() const {
    auto parsed = json::parse<TelemetrySnapshot>(kestro::test::read_file(file()));
    if (!parsed) throw std::runtime_error("telemetry.json does not read: " + parsed.error().text());
    return *parsed;
  }
};

}  // namespace kestro::telemetry::test_support
