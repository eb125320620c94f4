# SPDX-License-Identifier: MIT
# Tells the size of a program just linked: cmake -DFILE=... -P report_size.cmake
file(SIZE ${FILE} size)
get_filename_component(name ${FILE} NAME)
message(STATUS "${name}: ${size} bytes")
