/*
 * Keeps the four Modbus tables as arrays of cells and serves range reads and writes on them. A
 * request first passes a bounds test, then goes cell by cell through the cell's read and write,
 * where the hooks bound to it come in. A range that leaves its table returns
 * kModbusExIllegalAddress before any cell is touched, while a refused write is only logged and the
 * call still returns 0. Cell pointers handed out for binding hooks point into the same arrays and
 * stay valid until the process ends.
 */
#include "modbusrtu/reg_store.h"

#include "debug/log_write_buf.h"

namespace {
struct RegisterTables {
    BitCell* coils = nullptr;              // kCoilCount cells
    BitCell* discrete_inputs = nullptr;    // kDiscreteInputCount cells
    WordCell* holding = nullptr;           // kHoldingRegisterCount cells
    WordCell* input = nullptr;             // kInputRegisterCount cells
};

// A local static is initialised once even when several threads make the first call, so static
// initialisers elsewhere may come here before g_store_ready is set.
RegisterTables& tables()
{
    // Allocated once and never freed: hooks and server threads may run until the process ends.
    static RegisterTables* t = [] {
        auto* r = new RegisterTables();
        r->coils = new BitCell[kCoilCount];
        r->discrete_inputs = new BitCell[kDiscreteInputCount];
        r->holding = new WordCell[kHoldingRegisterCount];
        r->input = new WordCell[kInputRegisterCount];
        return r;
    }();
    return *t;
}

// The tables exist before any component starts.
const bool g_store_ready = (init_register_store(), true);

// Subtracting from size avoids the overflow that start + count could hit. With size 100, start 98
// and count 2 pass (98 <= 98), and count 3 fails (98 <= 97). An empty range passes, even at start
// == size.
bool range_ok(int start, int count, int size)
{
    return start >= 0 && count >= 0 && start <= size - count;
}

// The caller has tested the range. Hooked cells are evaluated one by one: reading input registers
// 64 to 69 fetches the pose six times, so the values can belong to different moments.
template <typename T>
void read_range(RegCell<T>* cells, int start, int count, T* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = cells[start + i].read();
}

// The request is answered as done either way (the master reads the cell back
// to see whether it took): the log is where a refusal shows.
void log_refused_write(const char* table, int address, int value, int was, int result)
{
    // Result 1 is the kRefused of both the register map and the line-setting hooks; the last text
    // covers codes such as those from bus_code.
    const char* why = result == 1                       ? "a value outside the cell's range, or a cell that takes no writes"
                      : result == kWriteRefusedStopHeld ? "a stop input of the control box is held; nothing starts the arm until it is released"
                                                        : "the write to the device failed";
    log_printf("Modbus write refused: %s %d := %d (result %d: %s); it keeps %d\n", table, address, value, result, why,
               was);
}

// A value equal to what the cell reads now never reaches its write hook; a
// refused cell keeps its value and the rest of the range is still written.
template <typename T>
void write_range(const char* table, RegCell<T>* cells, int start, const T* in, int count)
{
    for (int i = 0; i < count; ++i) {
        RegCell<T>& c = cells[start + i];
        // Read just before this cell's own write, not for the whole range up front, so effects of
        // earlier cells count. Coils 144 and 145 written as 1, 0: once the pause has taken, 145
        // already reads 0 and its hook, which would request a start, is not run.
        const T was = c.read();
        if (was == in[i])
            continue;
        const int r = c.write(in[i]);
        if (r != 0)
            log_refused_write(table, start + i, in[i], was, r);
    }
}

constexpr const char* kCoils = "coil";
constexpr const char* kHolding = "holding register";

template <typename T>
void clear_table(RegCell<T>* cells, int n)
{
    for (int i = 0; i < n; ++i)
        cells[i].clear_for_test();
}
}  // namespace

std::mutex& reg_hook_bind_mutex()
{
    static std::mutex m;
    return m;
}

void init_register_store()
{
    (void)tables();
}

// Null outside the table, as in the three getters below. The register map's binders use the result
// untested, so the addresses they bind must lie inside.
BitCell* get_coil_cell(int address)
{
    return address >= 0 && address < kCoilCount ? &tables().coils[address] : nullptr;
}

BitCell* get_discrete_input_cell(int address)
{
    return address >= 0 && address < kDiscreteInputCount ? &tables().discrete_inputs[address] : nullptr;
}

WordCell* get_holding_register_cell(int address)
{
    return address >= 0 && address < kHoldingRegisterCount ? &tables().holding[address] : nullptr;
}

WordCell* get_input_register_cell(int address)
{
    return address >= 0 && address < kInputRegisterCount ? &tables().input[address] : nullptr;
}

int read_coils(int start, int count, uint8_t* out)
{
    if (!range_ok(start, count, kCoilCount))
        return kModbusExIllegalAddress;
    read_range(tables().coils, start, count, out);
    return 0;
}

int write_coils(int start, const uint8_t* in, int count)
{
    if (!range_ok(start, count, kCoilCount))
        return kModbusExIllegalAddress;
    BitCell* cells = tables().coils;
    for (int i = 0; i < count; ++i) {
        // Reduced to 0 or 1 before the comparison in write_range; otherwise a 255 sent to a coil
        // that reads 1 would count as a change and run its hook.
        uint8_t v = in[i] != 0 ? 1 : 0;
        write_range(kCoils, cells, start + i, &v, 1);
    }
    return 0;
}

int read_discrete_inputs(int start, int count, uint8_t* out)
{
    if (!range_ok(start, count, kDiscreteInputCount))
        return kModbusExIllegalAddress;
    read_range(tables().discrete_inputs, start, count, out);
    return 0;
}

int read_holding_registers(int start, int count, uint16_t* out)
{
    if (!range_ok(start, count, kHoldingRegisterCount))
        return kModbusExIllegalAddress;
    read_range(tables().holding, start, count, out);
    return 0;
}

int write_holding_registers(int start, const uint16_t* in, int count)
{
    if (!range_ok(start, count, kHoldingRegisterCount))
        return kModbusExIllegalAddress;
    write_range(kHolding, tables().holding, start, in, count);
    return 0;
}

int read_input_registers(int start, int count, uint16_t* out)
{
    if (!range_ok(start, count, kInputRegisterCount))
        return kModbusExIllegalAddress;
    read_range(tables().input, start, count, out);
    return 0;
}

int mask_write_register(int address, uint16_t and_mask, uint16_t or_mask)
{
    WordCell* c = get_holding_register_cell(address);
    if (c == nullptr)
        return kModbusExIllegalAddress;
    uint16_t cur = c->read();
    // Bits set in and_mask keep the current value, the others come from or_mask: 0x1234 with
    // and_mask 0xFF00 and or_mask 0x0056 gives 0x1200 | 0x0056 = 0x1256.
    uint16_t v = static_cast<uint16_t>((cur & and_mask) | (or_mask & ~and_mask));
    if (v != cur) {
        const int r = c->write(v);
        if (r != 0)
            log_refused_write(kHolding, address, v, cur, r);
    }
    return 0;
}

int write_read_registers(int write_start, const uint16_t* values, int write_count, int read_start, int read_count,
                         uint16_t* out)
{
    // Both ranges are tested before anything is written.
    if (!range_ok(write_start, write_count, kHoldingRegisterCount) ||
        !range_ok(read_start, read_count, kHoldingRegisterCount))
        return kModbusExIllegalAddress;
    // Writing comes first, so overlapping ranges read back the new values, or the kept value of a
    // cell that refused.
    write_range(kHolding, tables().holding, write_start, values, write_count);
    read_range(tables().holding, read_start, read_count, out);
    return 0;
}

void reset_register_store_for_test()
{
    // Cells are cleared in place, so pointers from the getters remain usable.
    RegisterTables& t = tables();
    clear_table(t.coils, kCoilCount);
    clear_table(t.discrete_inputs, kDiscreteInputCount);
    clear_table(t.holding, kHoldingRegisterCount);
    clear_table(t.input, kInputRegisterCount);
}
