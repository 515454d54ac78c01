/*
 * Checks the error record that log_rpc_event writes and the scan that find_rpc_field makes over
 * log lines. The first test captures log output and compares whole field lists, so a missing,
 * extra or reordered field fails it. The second passes one position variable through repeated
 * calls until no line is left.
 */
#include <gtest/gtest.h>

#include "core/rpc/rpc_logging.hpp"
#include "support/log_capture.hpp"

namespace kestro::rpc {
namespace {

// Copies the fields in their logged order into plain pairs, so one EXPECT_EQ covers names, values
// and order.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<log::Field>& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields) out.emplace_back(f.name, f.value);
  return out;
}

TEST(LogRpcEvent, WritesOneErrorAtTheRpcTargetWithThePortOnlyWhenThereIsOne) {
  test::LogCapture capture;
  log_rpc_event(RpcKind::Retro, std::nullopt, "Failed to bind retro RPC server: busy", "start");
  log_rpc_event(RpcKind::Standard, 4321, "Standard RPC accept error: gone", "run");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::Error);
    EXPECT_EQ(line.target, "rpc");
    EXPECT_EQ(line.message, "rpc_server_error");
  }
  using P = std::vector<std::pair<std::string, std::string>>;
  // No port was given, so the rpc_port field is left out altogether instead of being logged with a
  // placeholder. With 4321 it stands between rpc_kind and context.
  EXPECT_EQ(pairs(lines[0].fields), (P{{"event", "rpc_server_error"},
                                       {"instance_id", "unknown"},
                                       {"rpc_kind", "retro"},
                                       {"context", "start"},
                                       {"error", "Failed to bind retro RPC server: busy"}}));
  EXPECT_EQ(pairs(lines[1].fields), (P{{"event", "rpc_server_error"},
                                       {"instance_id", "unknown"},
                                       {"rpc_kind", "standard"},
                                       {"rpc_port", "4321"},
                                       {"context", "run"},
                                       {"error", "Standard RPC accept error: gone"}}));
}

TEST(FindRpcField, YieldsTheLinesHoldingRpcUnderscoreInOrder) {
  // The match is a case-sensitive substring, not a whole word: grpc_call counts because it
  // contains rpc_, while RPC_ONLY does not.
  const std::vector<std::string> lines{"INFO rpc_client_connected port=1", "RPC_ONLY CAPITALS", "plain line",
                                       "x grpc_call y", "kind rpc_kind=standard"};
  // Each call moves position past the line it returned, which is what ends the loop below.
  std::size_t position = 0;
  std::vector<std::string> picked;
  while (auto line = find_rpc_field(lines, position)) picked.push_back(*line);
  EXPECT_EQ(picked, (std::vector<std::string>{lines[0], lines[3], lines[4]}));
  EXPECT_EQ(find_rpc_field(lines, position), std::nullopt);
  std::size_t start = 0;
  EXPECT_EQ(find_rpc_field(std::span<const std::string>{}, start), std::nullopt);
}

}  // namespace
}  // namespace kestro::rpc
