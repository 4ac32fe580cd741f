// keys out of order, one in a comment, a decimal value
#define FontBufSize 0x10000
#define CodeBufSize 0x00030000 /* BmpBufSize 0x1 */
#define FontBufSize 65536
#define BmpBufSize (0x8000)
#define EsLogoPicBufSize	0x8000
