#pragma once
// The Modbus register store: four fixed tables of cells (coils, discrete
// inputs, holding registers, input registers) shared by Modbus TCP and Modbus
// RTU. A cell is plain memory unless an owner bound hooks to it: a read hook
// computes the value reported (live robot data), a write hook acts on a write
// and may refuse it (the cell then keeps its value; the request is still
// answered normally).
//
// Every store operation returns a Modbus exception code: 0 success, 2 when the
// address range does not fit the table (then nothing is read or written).
//
// The store has no lock. A cached value is a single 8- or 16-bit atomic
// store. Hooks are published through an atomic pointer to an immutable hook
// record: binding a hook builds a new record and swaps it in, and the old one
// is kept for the life of the process, so a request served concurrently with
// a binding runs either the old or the new hook, never a half-installed one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

constexpr int kCoilCount = 512;             // coils 0..511
constexpr int kDiscreteInputCount = 128;    // discrete inputs 0..127
constexpr int kHoldingRegisterCount = 512;  // holding registers 0..511
constexpr int kInputRegisterCount = 128;    // input registers 0..127

constexpr int kModbusExIllegalFunction = 1;  // Modbus exception: function not served
constexpr int kModbusExIllegalAddress = 2;   // Modbus exception: address range outside the table
constexpr int kModbusExIllegalValue = 3;     // Modbus exception: quantity, value or byte count wrong
constexpr int kModbusExServerFailure = 4;    // Modbus exception: the write was stored, what it asked for failed

// Write-hook result of a start (run state 0) refused while a stop input of the
// control box is held (the cell keeps its value; the log says why).
constexpr int kWriteRefusedStopHeld = 2;

// Hook flags of RegHooks::flags.
constexpr uint8_t kHookRead = 1;           // a read hook is present
constexpr uint8_t kHookWrite = 2;          // a write hook is present
constexpr uint8_t kHookReadCallable = 4;   // the read hook is the callable object
constexpr uint8_t kHookWriteCallable = 8;  // the write hook is the callable object

// The hooks of one cell. Immutable once published (see RegCell).
template <typename T>
struct RegHooks {
    using ReadFn = T (*)(T);
    using WriteFn = int (*)(T);
    using ReadCall = std::function<T(T)>;
    using WriteCall = std::function<int(T)>;

    uint8_t flags = 0;                   // kHook* bits
    ReadFn read_fn = nullptr;            // plain read function (used while kHookReadCallable is clear)
    WriteFn write_fn = nullptr;          // plain write function (used while kHookWriteCallable is clear)
    ReadCall* read_call = nullptr;       // read callable, owned by the record
    WriteCall* write_call = nullptr;     // write callable, owned by the record

    T run_read(T cached) const
    {
        if ((flags & kHookReadCallable) != 0)
            return (*read_call)(cached);
        return read_fn(cached);
    }
    int run_write(T v) const
    {
        if ((flags & kHookWriteCallable) != 0)
            return (*write_call)(v);
        return write_fn(v);
    }
};

// Serialises hook binders (rare, start-up only); readers never take it.
std::mutex& reg_hook_bind_mutex();

template <typename T>
class RegCell {
public:
    // Value through the read hook when there is one; the hook's result becomes the cached value.
    T read()
    {
        const RegHooks<T>* h = hooks_.load(std::memory_order_acquire);
        if (h == nullptr || (h->flags & kHookRead) == 0)
            return value_.load(std::memory_order_relaxed);
        T v = h->run_read(value_.load(std::memory_order_relaxed));
        value_.store(v, std::memory_order_relaxed);
        return v;
    }
    // Runs the write hook (when there is one); on 0 the cached value becomes v. Returns the hook's result.
    int write(T v)
    {
        const RegHooks<T>* h = hooks_.load(std::memory_order_acquire);
        int r = 0;
        if (h != nullptr && (h->flags & kHookWrite) != 0)
            r = h->run_write(v);
        if (r == 0)
            value_.store(v, std::memory_order_relaxed);
        return r;
    }
    void set_value(T v) { value_.store(v, std::memory_order_relaxed); }
    T get_value() const { return value_.load(std::memory_order_relaxed); }

    void set_read_hook(std::function<T(T)> fn)
    {
        std::lock_guard<std::mutex> lk(reg_hook_bind_mutex());
        RegHooks<T>* n = copy_current();
        delete n->read_call;
        n->read_call = new std::function<T(T)>(std::move(fn));
        n->flags |= kHookRead | kHookReadCallable;
        keep_replaced(hooks_.exchange(n, std::memory_order_acq_rel));
    }
    void set_write_hook(std::function<int(T)> fn)
    {
        std::lock_guard<std::mutex> lk(reg_hook_bind_mutex());
        RegHooks<T>* n = copy_current();
        delete n->write_call;
        n->write_call = new std::function<int(T)>(std::move(fn));
        n->flags |= kHookWrite | kHookWriteCallable;
        keep_replaced(hooks_.exchange(n, std::memory_order_acq_rel));
    }
    // Back to a plain cell keeping its value (an owner that goes away). The old
    // record stays allocated for a reader that still holds it.
    void clear_hooks()
    {
        std::lock_guard<std::mutex> lk(reg_hook_bind_mutex());
        keep_replaced(hooks_.exchange(nullptr, std::memory_order_acq_rel));
    }
    const RegHooks<T>* hooks() const { return hooks_.load(std::memory_order_acquire); }
    // Tests only: the cell back to a plain cell with value 0. The old record is
    // kept (not freed), as with any rebinding.
    void clear_for_test()
    {
        std::lock_guard<std::mutex> lk(reg_hook_bind_mutex());
        keep_replaced(hooks_.exchange(nullptr, std::memory_order_acq_rel));
        value_.store(0, std::memory_order_relaxed);
    }

private:
    // A replaced record stays allocated for a reader that may still hold it:
    // it goes on a list that lives as long as the process (the caller holds
    // the binding mutex), so it is kept on purpose, not lost.
    static void keep_replaced(const RegHooks<T>* old)
    {
        static auto* kept = new std::vector<const RegHooks<T>*>();
        if (old != nullptr)
            kept->push_back(old);
    }
    // A fresh record holding copies of the current hooks; the previous record
    // stays allocated for readers that still hold it.
    RegHooks<T>* copy_current() const
    {
        auto* n = new RegHooks<T>();
        if (const RegHooks<T>* o = hooks_.load(std::memory_order_acquire)) {
            n->flags = o->flags;
            n->read_fn = o->read_fn;
            n->write_fn = o->write_fn;
            if (o->read_call != nullptr)
                n->read_call = new std::function<T(T)>(*o->read_call);
            if (o->write_call != nullptr)
                n->write_call = new std::function<int(T)>(*o->write_call);
        }
        return n;
    }

    std::atomic<T> value_{0};                       // cached value
    std::atomic<const RegHooks<T>*> hooks_{nullptr};  // null while the cell has no hook
};

using BitCell = RegCell<uint8_t>;
using WordCell = RegCell<uint16_t>;

// Allocates the four tables (every cell 0, no hooks); idempotent, also run at
// static initialisation so the tables exist before any component starts.
void init_register_store();

// Cell lookup for hook binding: null for an address outside the table.
BitCell* get_coil_cell(int address);
BitCell* get_discrete_input_cell(int address);
WordCell* get_holding_register_cell(int address);
WordCell* get_input_register_cell(int address);

// Range-tested operations (0 or kModbusExIllegalAddress). Bits are one byte each (0 or 1).
int read_coils(int start, int count, uint8_t* out);
int write_coils(int start, const uint8_t* in, int count);
int read_discrete_inputs(int start, int count, uint8_t* out);
int read_holding_registers(int start, int count, uint16_t* out);
int write_holding_registers(int start, const uint16_t* in, int count);
int read_input_registers(int start, int count, uint16_t* out);
int mask_write_register(int address, uint16_t and_mask, uint16_t or_mask);
int write_read_registers(int write_start, const uint16_t* values, int write_count, int read_start, int read_count,
                         uint16_t* out);

// Tests only: every cell back to 0 without hooks.
void reset_register_store_for_test();
