/*
 * Flash layout of the meter firmware: sizes of the code, font, bitmap and logo regions.
 * The updater reads the four sizes below; the regions follow each other in this order.
 * Replace this file with the one of the firmware build that you flash.
 */
#ifndef FLASH_ADDR_ASSIGN_H
#define FLASH_ADDR_ASSIGN_H

#define CodeBufSize         0x00030000  /* application code, 192 KiB */
#define FontBufSize         0x00010000  /* fonts, 64 KiB */
#define BmpBufSize          0x00008000  /* bitmaps, 32 KiB */
#define EsLogoPicBufSize    0x00008000  /* start-up logo, 32 KiB */

#endif
