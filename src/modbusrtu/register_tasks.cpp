// The offline task scripts a holding-register write starts (both transports).
#include "modbusrtu/register_tasks.h"

#include <cstdio>

#include "debug/log_write_buf.h"
#include "ry_state/offline_tasks.h"
#include "ry_state/ry_state.h"
#include "runtime/platform_path.h"

namespace {
constexpr const char* kDefaultInterpreter = "/home/hv/.HALVORIN/kelo/software/python/bin/python3";
constexpr const char* kTaskScript = "./scripts/run_tasks.py";

// Only characters of a dotted numeric address pass.
bool is_numeric_address(const char* s)
{
    if (*s == '\0')
        return false;
    for (; *s != '\0'; ++s)
        if ((*s < '0' || *s > '9') && *s != '.')
            return false;
    return true;
}

struct TaskRule {
    int start;       // first register of the write
    int task_no;     // task number, -1: the value written to register 47
    int first_param; // position of the first parameter among the written values
    int limit;       // parameters come from positions below min(count, limit)
};
constexpr TaskRule kTaskRules[] = {{47, -1, 1, 33}, {48, 0, 0, 32}, {49, 1, 0, 31}, {50, 3, 0, 30}, {64, 2, 0, 16}};
}  // namespace

std::string offline_task_interpreter;

std::string offline_task_interpreter_path()
{
    return offline_task_interpreter.empty() ? platform_path(kDefaultInterpreter) : offline_task_interpreter;
}

std::vector<std::string> offline_task_argv(int start, const uint16_t* values, int count, int* task_no,
                                           std::string* params)
{
    const TaskRule* rule = nullptr;
    for (const TaskRule& r : kTaskRules)
        if (r.start == start)
            rule = &r;
    if (rule == nullptr || count < 1 || (start == 47 && count < 2))
        return {};
    *task_no = rule->task_no >= 0 ? rule->task_no : values[0];
    char addr[16] = {};
    get_local_addr(addr);
    addr[sizeof(addr) - 1] = '\0';
    std::vector<std::string> argv = {offline_task_interpreter_path(), kTaskScript, addr, std::to_string(*task_no)};
    params->clear();
    const int end = count < rule->limit ? count : rule->limit;
    for (int i = rule->first_param; i < end; ++i) {
        char word[8];
        snprintf(word, sizeof(word), "%05u", static_cast<unsigned>(values[i]));
        *params += ' ';
        *params += word;
        argv.emplace_back(word);
    }
    return argv;
}

RegisterTaskResult start_register_offline_task(int start, const uint16_t* values, int count)
{
    int task_no = 0;
    std::string params;
    std::vector<std::string> argv = offline_task_argv(start, values, count, &task_no, &params);
    if (argv.empty())
        return RegisterTaskResult::kNotTaskWrite;
    OfflineTasks& tasks = seam<OfflineTasks>();
    if (tasks.is_finished() != 1) {
        log_printf("[M] discard offline task(%d): %s\n", task_no, params.c_str());
        return RegisterTaskResult::kDiscarded;
    }
    // The script runs from an absolute interpreter path with a plain argument
    // list: the address must be numeric, everything else we formatted ourselves.
    if (argv[0].empty() || argv[0][0] != '/' || !is_numeric_address(argv[2].c_str())) {
        log_printf("[M] offline task(%d) refused: interpreter \"%s\", address \"%s\"\n", task_no,
                   argv[0].c_str(), argv[2].c_str());
        return RegisterTaskResult::kNotStarted;
    }
    std::vector<const char*> words;
    for (const std::string& w : argv)
        words.push_back(w.c_str());
    words.push_back(nullptr);
    int inx = tasks.execute(words.data());
    log_printf("[M] execute offline task(%d): %s, inx=%d\n", task_no, params.c_str(), inx);
    if (inx >= 0)
        return RegisterTaskResult::kStarted;
    // The runner refuses with -2 while a task still runs, which is a discard
    // here too; anything else it refuses is a start that failed.
    return inx == -2 ? RegisterTaskResult::kDiscarded : RegisterTaskResult::kNotStarted;
}
