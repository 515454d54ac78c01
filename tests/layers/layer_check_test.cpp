/*
 * Runs the check-layers script on the project itself and on small trees written into a sandbox,
 * and compares its exit status and output. The script reports each include that reaches a folder
 * the including one may not use, and each difference between the README's Layout table and its own
 * table of layers. The small trees hold just enough text to trigger or avoid one report each.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/build_paths.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

// The script always comes from the real source tree, while root names the tree to check. Both
// paths are quoted so that a space in them does not split the argument.
CommandOutcome check_layers(const fs::path& scratch, const fs::path& root) {
  return run_command(
      scratch, "'" + (fs::path(source_dir()) / "scripts" / "check-layers").string() + "' '" + root.string() + "'");
}

TEST(LayerCheck, TheProjectTreeKeepsItsLayers) {
  Sandbox sandbox;
  const CommandOutcome o = check_layers(sandbox.root(), source_dir());
  // The output goes into the failure message, since the status alone would not tell which include
  // broke the rule.
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
}

// A small tree: the includes a layer may use pass, each kind of break is named with its line.
TEST(LayerCheck, NamesEveryIncludeOfAHigherLayerALaterFolderOrAPeer) {
  Sandbox sandbox;
  const fs::path root = sandbox.root() / "tree";
  const fs::path src = root / "src";
  // An include without a folder, such as table.inc beside its user, is accepted.
  write_file(src / "core/util/text.hpp", "#pragma once\n#include <string>\n#include \"table.inc\"\n");
  write_file(src / "core/util/table.inc", "");
  // The second include names a file that is not under src, so it belongs to no layer and is passed
  // over.
  write_file(src / "core/log/log.hpp", "#include \"core/util/text.hpp\"\n#include \"generated/not_in_src.h\"\n");
  // Settings may use platform, which in turn may use core/util: the platform layer lies between
  // folders of core.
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
  // The include itself would be fine. The folder is what is unknown, so its report carries no line
  // number.
  write_file(src / "core/gadgets/gadget.cpp", "#include \"core/util/text.hpp\"\n");
  write_file(src / "core/log/sink.cpp",
             "#include <core/log/log.hpp>\n#include <string>\n#include <core/settings/settings.hpp>\n");

  o = check_layers(sandbox.root(), root);
  EXPECT_EQ(o.status, 1);
  // The full text is compared, so the order counts too: reports are sorted by path, not by the
  // order in which the files were written above.
  EXPECT_EQ(o.out,
            "src/app/main.cpp:1: includes tools/invoke_runner.hpp: app may not include tools (its peer)\n"
            "src/core/gadgets/gadget.cpp: folder not in the layer table (docs/architecture.md)\n"
            "src/core/log/sink.cpp:3: includes core/settings/settings.hpp: core/log may not include core/settings (a "
            "higher layer or a later folder)\n"
            "src/core/net/http.cpp:1: includes core/session/api.hpp: core/net may not include core/session (a higher "
            "layer or a later folder)\n"
            "src/core/util/uuid.cpp:2: includes core/log/log.hpp: core/util may not include core/log (a higher layer "
            "or a later folder)\n"
            "src/platform/lock.cpp:1: includes core/app/run.hpp: platform may not include core/app (a higher layer or "
            "a later folder)\n");
}

// The README's Layout table describes each folder of the layer table once: a folder the table
// lacks and a row for a folder that is in no layer are both named.
TEST(LayerCheck, NamesTheReadmeRowsThatDifferFromTheLayerTable) {
  Sandbox sandbox;
  const fs::path root = sandbox.root() / "tree";
  write_file(root / "src/core/util/text.hpp", "#pragma once\n");
  // The gadgets row is the sixth line of the text, counting the heading, the blank line and the
  // two table header lines, which gives README.md:6 below.
  write_file(root / "README.md",
             "## Layout\n\n| layer | folder | what it holds |\n|---|---|---|\n| ground | `src/core/util/` | helpers |\n"
             "| | `src/core/gadgets/` | gadgets |\n\n## Other\n\n| folder | what |\n|---|---|\n| `src/` | all |\n");

  const CommandOutcome o = check_layers(sandbox.root(), root);
  EXPECT_EQ(o.status, 1);
  // Searched for and not compared whole, because the README also lacks rows for other folders and
  // the script reports those as well.
  EXPECT_NE(o.out.find("README.md:6: the Layout table names src/core/gadgets/, which is in no layer\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("README.md: the Layout table has no row for src/core/json/\n"), std::string::npos) << o.out;
  // core/util has both a row and a layer, so it must not be mentioned at all.
  EXPECT_EQ(o.out.find("src/core/util/"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("names src/,"), std::string::npos) << "only the Layout table's folder column counts: " << o.out;
}

}  // namespace
}  // namespace kestro::test
