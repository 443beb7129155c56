// The display: states as text pictures, '@' active and '.' inactive.
#pragma once

#include "driver.h"

void init_display();  // takes the row buffers when the picture has several rows
void show_state();    // shows network.state as one picture
void flush_rows();    // writes the pending block and empties the row buffers
void end_display();   // writes what is still pending at the end of the run
