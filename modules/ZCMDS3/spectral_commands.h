// Entry functions of the transform and spectrum commands.
#pragma once
#include "zavl3.h"

int ZAVLAPI FFT_Entry(void* context);
int ZAVLAPI MIXRFFT_Entry(void* context);
int ZAVLAPI CORRELATE_Entry(void* context);
int ZAVLAPI CROSSPOWER_Entry(void* context);
int ZAVLAPI DFT_Entry(void* context);
int ZAVLAPI TFUNCTION1_Entry(void* context);
int ZAVLAPI TFUNCTION2_Entry(void* context);

// Smallest length not below block whose prime factors are 2, 3, 5 and 7 only; 0 when there
// is none up to 1,048,576.
int CorrelationLength(int block);
