#include "ry_state/parse_options.h"

#include <unistd.h>

#include <cstdio>

#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"

int parse_options(int argc, char* argv[]) {
    opterr = 0;  // getopt itself prints nothing for an unknown letter
    int ch;
    while ((ch = getopt(argc, argv, "mcrlpouth?Hzsxen")) != -1) {
        switch (ch) {
        case 'l':
            set_fun_flag(RYFUN_LOG, 1);
            break;
        case 'u':
            set_fun_flag(RYFUN_485PT, 1);
            break;
        case 's':
            set_fun_flag(RYFUN_TCPPT, 1);
            break;
        case 'p':
            set_fun_flag(RYFUN_PLOT, 1);
            break;
        case 'o':
            set_fun_flag(RYFUN_MOTOR, 1);
            break;
        case 't':
            set_fun_flag(RYFUN_TERMI, 1);
            break;
        case 'e':
            set_fun_flag(RYFUN_TGPIO, 1);
            break;
        case 'c':
            set_fun_flag(RYFUN_CGPIO, 1);
            break;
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
            break;  // m, r, n: accepted, no effect
        }
    }
    return 0;
}
