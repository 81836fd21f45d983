// A stand-in for the stelko skill's gate-check script, run by the real node:
// it answers the status command of each scope with the text a test put in
// "answers/<scope>" beside it (nothing readable when there is none; a file
// holding only "SLEEP" makes it outlive any time limit), and appends one
// line "<scope>\t<root>\t<working directory>" per run to "calls.log", so a
// test sees exactly which scopes were asked and how. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/progress/executable_search.h"
#include "plugins/progress/testing/scratch_tree.h"

namespace orvex::progress::testing {

class GateCheckStub {
 public:
  // Writes the stub under `folder` of `tree`.
  GateCheckStub(const ScratchTree& tree, std::string_view folder) : tree_(tree), folder_(folder) {
    script_ = tree.write(folder_ + "/gate-check.mjs", R"(import fs from 'node:fs';
import path from 'node:path';
const here = path.dirname(process.argv[1]);
const args = process.argv.slice(2);
const scope = args[args.indexOf('--scope') + 1];
const root = args[args.indexOf('--root') + 1];
fs.appendFileSync(path.join(here, 'calls.log'), scope + '\t' + root + '\t' + process.cwd() + '\n');
let answer = '';
try { answer = fs.readFileSync(path.join(here, 'answers', scope), 'utf8'); } catch {}
if (answer === 'SLEEP') setTimeout(() => {}, 600000); else process.stdout.write(answer);
)");
    tree.folder(folder_ + "/answers");
    const auto found = findExecutable({{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, {"node"}, {});
    if (!found) ADD_FAILURE() << "node is not installed";
    node_ = found.value_or("/nonexistent/node");
  }

  // The collector environment that finds this stub and nothing else.
  Environment environment() const {
    return {{"STELKO_NODE", node_.string()}, {"STELKO_GATE_CHECK", script_.string()}, {"PATH", ""}};
  }

  void answer(const std::string& scope, std::string_view text) const {
    tree_.write(folder_ + "/answers/" + scope, text);
  }

  // One line per run, in the order the runs happened.
  std::vector<std::string> calls() const {
    std::ifstream in(tree_.path(folder_ + "/calls.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  const ScratchTree& tree_;
  std::string folder_;
  std::filesystem::path script_;
  std::filesystem::path node_;
};

// A collector environment in which no strict status tool exists: the
// chosen script is missing, so no installed one is looked for.
inline Environment withoutStatusTool() { return {{"STELKO_GATE_CHECK", "/nonexistent/gate-check.mjs"}, {"PATH", ""}}; }

}  // namespace orvex::progress::testing
