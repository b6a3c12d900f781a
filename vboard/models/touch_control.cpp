/*
 * Models a touch controller as two masked 32-bit registers and runs the after hooks on reset.
 */
#include "vboard/models/touch_control.h"

namespace vb {

TouchControl::TouchControl() : RegisterBlock("TOUCH") {
  cr_ = add("CR", kCR, 4).only(kCrWritable).follow(Follow::Changes);
  cfgr_ = add("CFGR", kCFGR, 4).only(kCfgrWritable).follow(Follow::Changes);
}

void TouchControl::on_reset() { hooks().after(); }

}  // namespace vb
