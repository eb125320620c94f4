// SPDX-License-Identifier: MIT
/* An empty translation unit: the layering check links whole room archives into a shared object. */
