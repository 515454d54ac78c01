#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/build_paths.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

CommandOutcome check_layers(const fs::path& scratch, const fs::path& root) {
  return run_command(
      scratch, "'" + (fs::path(source_dir()) / "scripts" / "check-layers").string() + "' '" + root.string() + "'");
}

TEST(LayerCheck, TheProjectTreeKeepsItsLayers) {
  Sandbox sandbox;
  const CommandOutcome o = check_layers(sandbox.root(), source_dir());
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
}

// A small tree: the includes a layer may use pass, each kind of break is named with its line.
TEST(LayerCheck, NamesEveryIncludeOfAHigherLayerALaterFolderOrAPeer) {
  Sandbox sandbox;
  const fs::path root = sandbox.root() / "tree";
  const fs::path src = root / "src";
  write_file(src / "core/util/text.hpp", "#pragma once\n#include <string>\n#include \"table.inc\"\n");
  write_file(src / "core/util/table.inc", "");
  write_file(src / "core/log/log.hpp", "#include \"core/util/text.hpp\"\n#include \"generated/not_in_src.h\"\n");
  write_file(src / "core/settings/settings.cpp", "#include \"core/log/log.hpp\"\n#include \"platform/spawn.hpp\"\n");
  write_file(src / "platform/spawn.hpp", "#include \"core/util/text.hpp\"\n");
  write_file(src / "core/app/run.cpp", "#include \"core/settings/settings.hpp\"\n");
  write_file(src / "core/settings/settings.hpp", "");
  write_file(src / "tools/invoke_main.cpp", "#include \"core/app/run.hpp\"\n");
  write_file(src / "core/app/run.hpp", "");
  write_file(src / "app/web/page.js", "#include \"core/nothing.hpp\"\n");

  CommandOutcome o = check_layers(sandbox.root(), root);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");

  write_file(src / "core/util/uuid.cpp", "#include \"core/util/text.hpp\"\n  #  include \"core/log/log.hpp\"\n");
  write_file(src / "core/session/api.cpp", "#include \"core/settings/settings.hpp\"\n");
  write_file(src / "core/net/http.cpp", "#include \"core/session/api.hpp\"\n");
  write_file(src / "core/session/api.hpp", "");
  write_file(src / "platform/lock.cpp", "#include \"core/app/run.hpp\"\n");
  write_file(src / "app/main.cpp", "#include \"tools/invoke_runner.hpp\"\n");
  write_file(src / "tools/invoke_runner.hpp", "");
  write_file(src / "core/gadgets/gadget.cpp", "#include \"core/util/text.hpp\"\n");

  o = check_layers(sandbox.root(), root);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "src/app/main.cpp:1: includes tools/invoke_runner.hpp: app may not include tools (its peer)\n"
            "src/core/gadgets/gadget.cpp: folder not in the layer table (scripts/check-layers)\n"
            "src/core/net/http.cpp:1: includes core/session/api.hpp: core/net may not include core/session (a higher "
            "layer or a later folder)\n"
            "src/core/util/uuid.cpp:2: includes core/log/log.hpp: core/util may not include core/log (a higher layer "
            "or a later folder)\n"
            "src/platform/lock.cpp:1: includes core/app/run.hpp: platform may not include core/app (a higher layer or "
            "a later folder)\n");
}

}  // namespace
}  // namespace kestro::test
