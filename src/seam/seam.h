#pragma once
// The one way a lower library reaches a component that lives above it: a
// library above the caller, a sibling it does not link (servo and motion), or
// a part above the caller within its own library. A call downward is a plain
// call; a collaborator below that tests replace is a parameter, never a seam.
//
// A boundary is a small interface class `I` whose own virtual functions are
// the behaviour of "component not present" (nothing is written, getters leave
// their outputs untouched and answer what a missing bus or process answers,
// and a bus write or a stop refuses: it answers a failure, never a success it
// did not have). The composition root binds the real implementation once,
// before any server accepts and before any real-time thread starts, and
// unbinds it at teardown after those threads have been joined. Callers never
// see an empty seam:
//
//     struct EstopSource {                       // in the lower library
//         virtual ~EstopSource() = default;
//         virtual int estop_state() { return -99; }   // no control-box IO
//     };
//     seam<EstopSource>().estop_state();         // caller, any thread
//     Seam<EstopSource>::bind(&cgpio_estop);     // composition root only
//
// Binding is an atomic pointer store; a call is one acquire load and one
// virtual call, with no lock and no allocation, so real-time threads may call
// through a seam on every cycle.
#include <atomic>
#include <type_traits>

template <class I>
class Seam {
    static_assert(std::is_polymorphic_v<I>, "a seam is an interface class with virtual functions");
    static_assert(std::is_default_constructible_v<I>,
                  "the interface itself is the 'component not present' implementation");

public:
    // The bound implementation, or the interface's own "not present" behaviour.
    static I& get()
    {
        I* p = bound_.load(std::memory_order_acquire);
        return p != nullptr ? *p : absent();
    }
    // Binds `impl` (which must outlive the binding); nullptr is the same as unbind().
    static void bind(I* impl) { bound_.store(impl, std::memory_order_release); }
    static void unbind() { bound_.store(nullptr, std::memory_order_release); }
    static bool is_bound() { return bound_.load(std::memory_order_acquire) != nullptr; }

private:
    static I& absent()
    {
        static I none;
        return none;
    }
    static inline std::atomic<I*> bound_{nullptr};
};

template <class I>
inline I& seam()
{
    return Seam<I>::get();
}

// Binds for the lifetime of a scope (tests, and the composition root's
// teardown order): the previous binding comes back when the guard ends.
template <class I>
class SeamBinding {
public:
    explicit SeamBinding(I* impl) : prev_(Seam<I>::is_bound() ? &Seam<I>::get() : nullptr) { Seam<I>::bind(impl); }
    ~SeamBinding() { Seam<I>::bind(prev_); }
    SeamBinding(const SeamBinding&) = delete;
    SeamBinding& operator=(const SeamBinding&) = delete;

private:
    I* prev_;
};
