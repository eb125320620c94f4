// SPDX-License-Identifier: MIT
#include "frame/state.h"

#include <string.h>

uint16_t running_dos;
void* saved_dta;
uint8_t* work_buf;
char check_file_name[FILE_NAME_SIZE];
int16_t target_drive = -1;
const char* program_name = "";
char default_file[] = "x:\\KORVELT.DAT";
uint16_t alert_count;
check_record current_rec;
check_record stored_rec;
uint8_t find_buf[FIND_BUFFER_SIZE];
abs_packet_t abs_packet;
int_vector old_int13;
extended_read_t extended_read;
int disk_written;
int mbr_restored;

void logic_reset() {
    running_dos = 0;
    saved_dta = 0;
    work_buf = 0;
    memset(check_file_name, 0, sizeof check_file_name);
    target_drive = -1;
    program_name = "";
    default_file[0] = 'x';
    alert_count = 0;
    memset(&current_rec, 0, sizeof current_rec);
    memset(&stored_rec, 0, sizeof stored_rec);
    memset(find_buf, 0, sizeof find_buf);
    memset(&abs_packet, 0, sizeof abs_packet);
    old_int13 = int_vector{0, 0};
    memset(&extended_read, 0, sizeof extended_read);
    disk_written = 0;
    mbr_restored = 0;
}
