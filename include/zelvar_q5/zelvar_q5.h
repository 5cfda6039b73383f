/* SPDX-License-Identifier: Apache-2.0 */
/* Everything zelvar_q5 exports. */
#ifndef ZELVAR_Q5_H
#define ZELVAR_Q5_H
#include "exf.h"
#include "skf.h"
#endif
