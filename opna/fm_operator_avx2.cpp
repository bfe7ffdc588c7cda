// Operator 0's feedback chains of several voices with four-lane vectors;
// compiled for processors with AVX2 (opna/fm_operator.cpp calls it only on
// those).
#include "opna/fm_feedback_lanes.h"

void feedback_chain_avx2(FeedbackLanes& f, int lanes) {
    if (lanes <= 2)
        fm_lanes::feedback_chain<cr_kernel::V2, 1>(f);
    else if (lanes <= 4)
        fm_lanes::feedback_chain<cr_kernel::V4, 1>(f);
    else
        fm_lanes::feedback_chain<cr_kernel::V4, 2>(f);
}
