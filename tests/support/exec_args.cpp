// SPDX-License-Identifier: MIT
#include "support/exec_args.h"

namespace test {

ExecArgs::ExecArgs(const std::vector<std::string>& args, const Env& env) {
    args_ = program_command(env);
    args_.insert(args_.end(), args.begin(), args.end());
    for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
    for (auto& a : args_) argv_.push_back(a.data());
    for (auto& e : env_) envp_.push_back(e.data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
}

}   // namespace test
