// Demonstration application (provisional until the front end and start-up land):
// enables keys 9 to 16 and runs the evaluation loop.
#include "TK_LIB.h"

int main(void) {
  TSC_EnableKey9(40);
  TSC_EnableKey10(40);
  TSC_EnableKey11(40);
  TSC_EnableKey12(40);
  TSC_EnableKey13(40);
  TSC_EnableKey14(40);
  TSC_EnableKey15(40);
  TSC_EnableKey16(40);
  for (;;) {
    TSC_DataProcessing();
  }
}
