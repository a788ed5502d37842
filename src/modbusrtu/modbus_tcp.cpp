#include "modbusrtu/modbus_tcp.h"

#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "modbusrtu/modbus_seams.h"
#include "modbusrtu/reg_store.h"
#include "ry_state/offline_tasks.h"
#include "runtime/platform_path.h"

namespace {
constexpr uint32_t kMinAduBytes = 12;      // the smallest ADU a handler accepts (before its own minimum)
constexpr int kMaxReadBits = 2000;         // codes 1, 2
constexpr int kMaxReadRegisters = 125;     // codes 3, 4, 23 (read)
constexpr int kMaxWriteBits = 1968;        // code 15
constexpr int kMaxWriteRegisters = 123;    // code 16
constexpr int kMaxWriteReadRegisters = 121;  // code 23 (write)
constexpr const char* kDefaultInterpreter = "/home/hv/.HALVORIN/kelo/software/python/bin/python3";
constexpr const char* kTaskScript = "./scripts/run_tasks.py";

void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Packs count bits (one byte each) least significant bit first.
int pack_bits(const uint8_t* bits, int count, uint8_t* out)
{
    int bytes = (count + 7) / 8;
    std::memset(out, 0, static_cast<size_t>(bytes));
    for (int i = 0; i < count; ++i)
        if (bits[i] != 0)
            out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return bytes;
}

void unpack_bits(const uint8_t* packed, int count, uint8_t* bits)
{
    for (int i = 0; i < count; ++i)
        bits[i] = (packed[i / 8] >> (i % 8)) & 1;
}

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

// ---- ModbusTcpAdu ----

ModbusTcpAdu::ModbusTcpAdu(uint32_t cap)
{
    capacity = cap < 12 ? 12 : cap;
    buffer = new uint8_t[capacity]();
    pdu = buffer + kModbusTcpHeaderBytes;
}

ModbusTcpAdu::~ModbusTcpAdu()
{
    delete[] buffer;
}

void ModbusTcpAdu::reserve(uint32_t pdu_bytes)
{
    uint32_t need = pdu_bytes + kModbusTcpHeaderBytes;
    if (need <= capacity)
        return;
    auto* n = new uint8_t[need]();
    std::memcpy(n, buffer, length);
    delete[] buffer;
    buffer = n;
    pdu = buffer + kModbusTcpHeaderBytes;
    capacity = need;
}

void ModbusTcpAdu::assign(const uint8_t* bytes, uint32_t n)
{
    length = 0;
    if (n > kModbusTcpHeaderBytes)
        reserve(n - kModbusTcpHeaderBytes);
    std::memcpy(buffer, bytes, n);
    length = n;
}

void ModbusTcpAdu::append(const uint8_t* bytes, uint32_t n)
{
    if (length + n > kModbusTcpHeaderBytes)
        reserve(length + n - kModbusTcpHeaderBytes);
    std::memcpy(buffer + length, bytes, n);
    length += n;
}

// ---- ModbusTcpTransaction ----

ModbusTcpTransaction::ModbusTcpTransaction() : req_(kModbusTcpAduBytes), resp_(kModbusTcpAduBytes) {}

void ModbusTcpTransaction::load_request(const uint8_t* frame, uint32_t n)
{
    req_.assign(frame, n);
}

uint16_t ModbusTcpTransaction::field(int pdu_offset) const
{
    return static_cast<uint16_t>((req_.pdu[pdu_offset] << 8) | req_.pdu[pdu_offset + 1]);
}

void ModbusTcpTransaction::process()
{
    // A request shorter than header and function code has nothing to answer
    // (the servers never hand one over).
    if (req_.length < kModbusTcpHeaderBytes + 1) {
        resp_.length = 0;
        return;
    }
    resp_.assign(req_.buffer, kModbusTcpHeaderBytes + 1);
    const uint8_t fc = req_.pdu[0];
    int code = 0;
    switch (fc) {
    case 1:
    case 2: code = read_bits(); break;
    case 3:
    case 4: code = read_registers(); break;
    case 5: code = write_single_coil(); break;
    case 6: code = write_single_register(); break;
    case 15: code = write_multiple_coils(); break;
    case 16: code = write_multiple_registers(); break;
    case 22: code = mask_write_register(); break;
    case 23: code = write_read_registers(); break;
    default: code = kModbusExIllegalFunction; break;
    }
    if (code != 0) {
        stdout_printf("func_code=%d, code=%d\n", fc, code);
        std::memset(resp_.pdu, 0, resp_.capacity - kModbusTcpHeaderBytes);
        resp_.pdu[0] = static_cast<uint8_t>(fc + 0x80);
        resp_.pdu[1] = static_cast<uint8_t>(code);
        resp_.length = kModbusTcpHeaderBytes + 2;
    }
    put_u16(resp_.buffer + 4, static_cast<uint16_t>(resp_.length - 6));
}

int ModbusTcpTransaction::read_bits()
{
    if (req_.length < kMinAduBytes)
        return kModbusExIllegalValue;
    int addr = field(1), qty = field(3);
    if (qty < 1 || qty > kMaxReadBits)
        return kModbusExIllegalValue;
    uint8_t bits[kMaxReadBits];
    int r = req_.pdu[0] == 1 ? read_coils(addr, qty, bits) : read_discrete_inputs(addr, qty, bits);
    if (r != 0)
        return r;
    uint8_t out[1 + kMaxReadBits / 8];
    out[0] = static_cast<uint8_t>(pack_bits(bits, qty, out + 1));
    resp_.append(out, 1u + out[0]);
    return 0;
}

int ModbusTcpTransaction::read_registers()
{
    if (req_.length < kMinAduBytes)
        return kModbusExIllegalValue;
    int addr = field(1), qty = field(3);
    if (qty < 1 || qty > kMaxReadRegisters)
        return kModbusExIllegalValue;
    uint16_t regs[kMaxReadRegisters];
    int r = req_.pdu[0] == 3 ? read_holding_registers(addr, qty, regs) : read_input_registers(addr, qty, regs);
    if (r != 0)
        return r;
    uint8_t out[1 + 2 * kMaxReadRegisters];
    out[0] = static_cast<uint8_t>(2 * qty);
    for (int i = 0; i < qty; ++i)
        put_u16(out + 1 + 2 * i, regs[i]);
    resp_.append(out, 1u + out[0]);
    return 0;
}

int ModbusTcpTransaction::write_single_coil()
{
    if (req_.length < kMinAduBytes)
        return kModbusExIllegalValue;
    uint16_t value = field(3);
    if (value != 0x0000 && value != 0xFF00)
        return kModbusExIllegalValue;
    uint8_t bit = value == 0xFF00 ? 1 : 0;
    int r = write_coils(field(1), &bit, 1);
    if (r != 0)
        return r;
    resp_.append(req_.pdu + 1, 4);
    return 0;
}

int ModbusTcpTransaction::write_single_register()
{
    if (req_.length < kMinAduBytes)
        return kModbusExIllegalValue;
    uint16_t value = field(3);
    int r = write_holding_registers(field(1), &value, 1);
    if (r != 0)
        return r;
    resp_.append(req_.pdu + 1, 4);
    return 0;
}

int ModbusTcpTransaction::write_multiple_coils()
{
    if (req_.length < kMinAduBytes + 1)
        return kModbusExIllegalValue;
    int addr = field(1), qty = field(3), bc = req_.pdu[5];
    if (qty < 1 || qty > kMaxWriteBits || bc < (qty + 7) / 8 || bc > static_cast<int>(req_.length) - 13)
        return kModbusExIllegalValue;
    uint8_t bits[kMaxWriteBits];
    unpack_bits(req_.pdu + 6, qty, bits);
    int r = write_coils(addr, bits, qty);
    if (r != 0)
        return r;
    resp_.append(req_.pdu + 1, 4);
    return 0;
}

int ModbusTcpTransaction::write_multiple_registers()
{
    if (req_.length < kMinAduBytes + 1)
        return kModbusExIllegalValue;
    int addr = field(1), qty = field(3), bc = req_.pdu[5];
    if (qty < 1 || qty > kMaxWriteRegisters || bc != 2 * qty || bc > static_cast<int>(req_.length) - 13)
        return kModbusExIllegalValue;
    uint16_t values[kMaxWriteRegisters];
    for (int i = 0; i < qty; ++i)
        values[i] = field(6 + 2 * i);
    int r = write_holding_registers(addr, values, qty);
    if (r != 0)
        return r;
    // A task the write asked for that could not be started is a failure the
    // master must see; a task discarded because one still runs is not.
    if (start_register_offline_task(addr, values, qty) == -1)
        return kModbusExServerFailure;
    resp_.append(req_.pdu + 1, 4);
    return 0;
}

int ModbusTcpTransaction::mask_write_register()
{
    if (req_.length < kMinAduBytes + 2)
        return kModbusExIllegalValue;
    int r = ::mask_write_register(field(1), field(3), field(5));
    if (r != 0)
        return r;
    resp_.append(req_.pdu + 1, 6);
    return 0;
}

int ModbusTcpTransaction::write_read_registers()
{
    if (req_.length < kMinAduBytes + 5)
        return kModbusExIllegalValue;
    int raddr = field(1), rqty = field(3), waddr = field(5), wqty = field(7), bc = req_.pdu[9];
    if (rqty < 1 || rqty > kMaxReadRegisters || wqty < 1 || wqty > kMaxWriteReadRegisters || bc != 2 * wqty ||
        bc > static_cast<int>(req_.length) - 17)
        return kModbusExIllegalValue;
    uint16_t values[kMaxWriteReadRegisters];
    for (int i = 0; i < wqty; ++i)
        values[i] = field(10 + 2 * i);
    uint16_t regs[kMaxReadRegisters];
    int r = ::write_read_registers(waddr, values, wqty, raddr, rqty, regs);
    if (r != 0)
        return r;
    uint8_t out[1 + 2 * kMaxReadRegisters];
    out[0] = static_cast<uint8_t>(2 * rqty);
    for (int i = 0; i < rqty; ++i)
        put_u16(out + 1 + 2 * i, regs[i]);
    resp_.append(out, 1u + out[0]);
    return 0;
}

int modbus_tcp_serve(const uint8_t* req, int n, uint8_t* resp, int cap)
{
    // Each server thread keeps its transaction for every frame it serves.
    thread_local ModbusTcpTransaction t;
    if (req == nullptr || n < kModbusTcpHeaderBytes + 1 || n > kModbusTcpAduBytes)
        return 0;
    t.load_request(req, static_cast<uint32_t>(n));
    t.process();
    int len = static_cast<int>(t.response_length());
    if (len <= 0 || len > cap)
        return 0;
    std::memcpy(resp, t.response_data(), static_cast<size_t>(len));
    return len;
}

// ---- Offline tasks ----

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
    seam<ModbusRobot>().get_local_addr(addr);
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

int start_register_offline_task(int start, const uint16_t* values, int count)
{
    int task_no = 0;
    std::string params;
    std::vector<std::string> argv = offline_task_argv(start, values, count, &task_no, &params);
    if (argv.empty())
        return -3;
    OfflineTasks& tasks = seam<OfflineTasks>();
    if (tasks.is_finished() != 1) {
        log_printf("[M] discard offline task(%d): %s\n", task_no, params.c_str());
        return -2;
    }
    // The script runs from an absolute interpreter path with a plain argument
    // list: the address must be numeric, everything else we formatted ourselves.
    if (argv[0].empty() || argv[0][0] != '/' || !is_numeric_address(argv[2].c_str())) {
        log_printf("[M] offline task(%d) refused: interpreter \"%s\", address \"%s\"\n", task_no,
                   argv[0].c_str(), argv[2].c_str());
        return -1;
    }
    std::vector<const char*> words;
    for (const std::string& w : argv)
        words.push_back(w.c_str());
    words.push_back(nullptr);
    int inx = tasks.execute(words.data());
    log_printf("[M] execute offline task(%d): %s, inx=%d\n", task_no, params.c_str(), inx);
    return inx;
}
