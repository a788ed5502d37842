#include "ry_state/parse_options.h"

#include <unistd.h>

#include <cstdio>

#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

namespace {

// The letters that switch a component on.
struct ComponentLetter {
    char letter;
    int flag;  // RYFUN_*
};
constexpr ComponentLetter kComponentLetters[] = {
    {'l', RYFUN_LOG},   {'u', RYFUN_485PT}, {'s', RYFUN_TCPPT}, {'p', RYFUN_PLOT},
    {'o', RYFUN_MOTOR}, {'t', RYFUN_TERMI}, {'e', RYFUN_TGPIO}, {'c', RYFUN_CGPIO},
};

}  // namespace

int parse_options(int argc, char* argv[]) {
    opterr = 0;  // getopt itself prints nothing for an unknown letter
    int ch;
    while ((ch = getopt(argc, argv, "mcrlpouth?Hzsxen")) != -1) {
        for (const ComponentLetter& c : kComponentLetters)
            if (c.letter == ch)
                set_fun_flag(c.flag, 1);
        switch (ch) {
        case 'z':
            seam<PortTests>().two_ports();
            break;
        case 'x':
            seam<PortTests>().four_ports();
            break;
        case 'h':
        case 'H':
        case '?':
            puts("I Don't tell you......       \nha ha ha ha ha ha......      \n");
            break;
        default:
            break;  // the component letters above; m, r, n: accepted, no effect
        }
    }
    return 0;
}
