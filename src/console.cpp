// Console texts and their output.  The second column is the first one in code
// page 932; tools/cp932-literal writes it for a new or changed text.
#include "console.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// One text in both encodings. The two strings must carry the same insertions in the same order,
// because emit() fills either of them from the same path and numbers.
struct text {
    // Goes to the console and into the Japanese record of kept failures. In C++20 a u8 literal is
    // an array of char8_t, which does not convert to const char *, so the table needs a language
    // mode where these literals are plain char.
    const char *utf8;
    // Goes to standard output byte for byte when that is a stream or a terminal, since say() picks
    // the UTF-8 column only for the console.
    const char *cp932;
};

// Indexed directly by text_id, so the rows must stand in the order of the enumerators. Some
// literals of the second column are split in two because a hex escape takes in every hex digit
// that follows: in "\xcd" "EPMA" the E would otherwise become part of the escape, and so would the
// 2 of "24bit". Before a letter such as P or T no split is needed.
const text texts[] = {
    {u8"使用方法：monovert [24bit-bmpファイル名] [出力ファイル名（～.bmp）]\n",
     "\x8e\x67\x97\x70\x95\xfb\x96\x40\x81\x46monovert [24bit-bmp\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc] [\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc\x81\x69\x81\x60.bmp\x81\x6a]\n"},
    {u8"このプログラムはEPMAで測定したカラー元素マップファイルを白黒ファイルとして\n",
     "\x82\xb1\x82\xcc\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xcd" "EPMA\x82\xc5\x91\xaa\x92\xe8\x82\xb5\x82\xbd\x83\x4a\x83\x89\x81\x5b\x8c\xb3\x91\x66\x83\x7d\x83\x62\x83\x76\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x94\x92\x8d\x95\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc6\x82\xb5\x82\xc4\n"},
    {u8"出力するものです。\n",
     "\x8f\x6f\x97\xcd\x82\xb7\x82\xe9\x82\xe0\x82\xcc\x82\xc5\x82\xb7\x81\x42\n"},
    {u8"EPMAカラー元素マップの明度は元素濃度に比例していません。そのため、そのまま\n",
     "EPMA\x83\x4a\x83\x89\x81\x5b\x8c\xb3\x91\x66\x83\x7d\x83\x62\x83\x76\x82\xcc\x96\xbe\x93\x78\x82\xcd\x8c\xb3\x91\x66\x94\x5a\x93\x78\x82\xc9\x94\xe4\x97\xe1\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42\x82\xbb\x82\xcc\x82\xbd\x82\xdf\x81\x41\x82\xbb\x82\xcc\x82\xdc\x82\xdc\n"},
    {u8"白黒印刷すると、明度は元素濃度を表しません。このプログラムは、カラーを解析して\n",
     "\x94\x92\x8d\x95\x88\xf3\x8d\xfc\x82\xb7\x82\xe9\x82\xc6\x81\x41\x96\xbe\x93\x78\x82\xcd\x8c\xb3\x91\x66\x94\x5a\x93\x78\x82\xf0\x95\x5c\x82\xb5\x82\xdc\x82\xb9\x82\xf1\x81\x42\x82\xb1\x82\xcc\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xcd\x81\x41\x83\x4a\x83\x89\x81\x5b\x82\xf0\x89\xf0\x90\xcd\x82\xb5\x82\xc4\n"},
    {u8"元素濃度に比例した白黒画像に変換します。\n",
     "\x8c\xb3\x91\x66\x94\x5a\x93\x78\x82\xc9\x94\xe4\x97\xe1\x82\xb5\x82\xbd\x94\x92\x8d\x95\x89\xe6\x91\x9c\x82\xc9\x95\xcf\x8a\xb7\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"入力ファイルは24ビットbmpファイル（フルカラー）でなければなりません。\n",
     "\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcd" "24\x83\x72\x83\x62\x83\x67" "bmp\x83\x74\x83\x40\x83\x43\x83\x8b\x81\x69\x83\x74\x83\x8b\x83\x4a\x83\x89\x81\x5b\x81\x6a\x82\xc5\x82\xc8\x82\xaf\x82\xea\x82\xce\x82\xc8\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"},
    {u8"作成される出力ファイルも24ビットbmp形式のファイルです。\n",
     "\x8d\xec\x90\xac\x82\xb3\x82\xea\x82\xe9\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xe0" "24\x83\x72\x83\x62\x83\x67" "bmp\x8c\x60\x8e\xae\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5\x82\xb7\x81\x42\n"},
    {u8"一番目の引数は[%s]\n",
     "\x88\xea\x94\xd4\x96\xda\x82\xcc\x88\xf8\x90\x94\x82\xcd[%s]\n"},
    {u8"二番目の引数は[%s]\n",
     "\x93\xf1\x94\xd4\x96\xda\x82\xcc\x88\xf8\x90\x94\x82\xcd[%s]\n"},
    {u8"指定のファイルをオープンできませんでした。終了します。\n",
     "\x8e\x77\x92\xe8\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x83\x49\x81\x5b\x83\x76\x83\x93\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"入力ファイル%sをオープンしました。\n",
     "\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b%s\x82\xf0\x83\x49\x81\x5b\x83\x76\x83\x93\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42\n"},
    {u8"出力ファイル%sをオープンできませんでした。終了します。\n",
     "\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b%s\x82\xf0\x83\x49\x81\x5b\x83\x76\x83\x93\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"出力ファイル%sは入力ファイルと同じです。終了します。\n",
     "\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b%s\x82\xcd\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc6\x93\xaf\x82\xb6\x82\xc5\x82\xb7\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"出力ファイル%sは入力ファイルと同じ内容です（同じファイルかもしれません）。終了します。\n",
     "\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b%s\x82\xcd\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc6\x93\xaf\x82\xb6\x93\xe0\x97\x65\x82\xc5\x82\xb7\x81\x69\x93\xaf\x82\xb6\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xa9\x82\xe0\x82\xb5\x82\xea\x82\xdc\x82\xb9\x82\xf1\x81\x6a\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"出力ファイル%sが入力ファイルとは別のファイルであることを確かめられませんでした。終了します。\n",
     "\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b%s\x82\xaa\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc6\x82\xcd\x95\xca\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5\x82\xa0\x82\xe9\x82\xb1\x82\xc6\x82\xf0\x8a\x6d\x82\xa9\x82\xdf\x82\xe7\x82\xea\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"出力ファイル%sは標準出力と同じです。終了します。\n",
     "\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b%s\x82\xcd\x95\x57\x8f\x80\x8f\x6f\x97\xcd\x82\xc6\x93\xaf\x82\xb6\x82\xc5\x82\xb7\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"出力ファイル%sをオープンしました。\n",
     "\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b%s\x82\xf0\x83\x49\x81\x5b\x83\x76\x83\x93\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42\n"},
    {u8"このファイルはbmpファイルではありません。\n",
     "\x82\xb1\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcd" "bmp\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"},
    {u8"24bitモードのbmpファイルではありません。\n",
     "24bit\x83\x82\x81\x5b\x83\x68\x82\xcc" "bmp\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"},
    {u8"このプログラムは24bitモードのbmpファイル専用です。\n",
     "\x82\xb1\x82\xcc\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xcd" "24bit\x83\x82\x81\x5b\x83\x68\x82\xcc" "bmp\x83\x74\x83\x40\x83\x43\x83\x8b\x90\xea\x97\x70\x82\xc5\x82\xb7\x81\x42\n"},
    {u8"tate0=%d    ",
     "tate0=%d    "},
    {u8"yoko0=%d\n",
     "yoko0=%d\n"},
    {u8"yokoall(横幅*3+α)=%d   redund(α)=%d\n",
     "yokoall(\x89\xa1\x95\x9d*3+\x83\xbf)=%d   redund(\x83\xbf)=%d\n"},
    {u8"ピクセルの読み込みと書き込みを行います。\n",
     "\x83\x73\x83\x4e\x83\x5a\x83\x8b\x82\xcc\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x82\xc6\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x82\xf0\x8d\x73\x82\xa2\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"       行目の処理をしています。　　　　\r",
     "       \x8d\x73\x96\xda\x82\xcc\x8f\x88\x97\x9d\x82\xf0\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42\x81\x40\x81\x40\x81\x40\x81\x40\r"},
    {u8"現在の処理行=%6d　　　　　　　　　　　　　　　　　　　\r",
     "\x8c\xbb\x8d\xdd\x82\xcc\x8f\x88\x97\x9d\x8d\x73=%6d\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\x81\x40\r"},
    {u8"\n入力ファイルが途中で終わっています。終了します。\n",
     "\n\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x93\x72\x92\x86\x82\xc5\x8f\x49\x82\xed\x82\xc1\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"\n入力ファイルを読み込めませんでした。終了します。\n",
     "\n\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x93\xc7\x82\xdd\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"処理が完了しました。\n",
     "\x8f\x88\x97\x9d\x82\xaa\x8a\xae\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42\n"},
    {u8"\n出力ファイルに書き込めませんでした。終了します。\n",
     "\n\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xdf\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"\nPNGファイルのデータが壊れています。終了します。\n",
     "\nPNG\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x83\x66\x81\x5b\x83\x5e\x82\xaa\x89\xf3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"\nTIFFファイルのデータが壊れています。終了します。\n",
     "\nTIFF\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x83\x66\x81\x5b\x83\x5e\x82\xaa\x89\xf3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"\nTIFFファイルのタグがファイルの外を指しています。終了します。\n",
     "\nTIFF\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x83\x5e\x83\x4f\x82\xaa\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x8a\x4f\x82\xf0\x8e\x77\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"このTIFFファイルの圧縮方式（Compression=%d）には対応していません。\n",
     "\x82\xb1\x82\xccTIFF\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x88\xb3\x8f\x6b\x95\xfb\x8e\xae\x81\x69" "Compression=%d\x81\x6a\x82\xc9\x82\xcd\x91\xce\x89\x9e\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"},
    {u8"このTIFFファイルの画素の形式（BitsPerSample=%d、SampleFormat=%d）には対応していません。\n",
     "\x82\xb1\x82\xccTIFF\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x89\xe6\x91\x66\x82\xcc\x8c\x60\x8e\xae\x81\x69" "BitsPerSample=%d\x81\x41SampleFormat=%d\x81\x6a\x82\xc9\x82\xcd\x91\xce\x89\x9e\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"},
    {u8"このTIFFファイルの色の形式（Photometric=%d、SamplesPerPixel=%d）には対応していません。\n",
     "\x82\xb1\x82\xccTIFF\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x90\x46\x82\xcc\x8c\x60\x8e\xae\x81\x69Photometric=%d\x81\x41SamplesPerPixel=%d\x81\x6a\x82\xc9\x82\xcd\x91\xce\x89\x9e\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81\x42\n"},
    {u8"TIFFファイルを扱うライブラリ（libtiff）が見つかりません。終了します。\n",
     "TIFF\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x88\xb5\x82\xa4\x83\x89\x83\x43\x83\x75\x83\x89\x83\x8a\x81\x69libtiff\x81\x6a\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"この画像の大きさ（幅%d、高さ%d）は扱えません。終了します。\n",
     "\x82\xb1\x82\xcc\x89\xe6\x91\x9c\x82\xcc\x91\xe5\x82\xab\x82\xb3\x81\x69\x95\x9d%d\x81\x41\x8d\x82\x82\xb3%d\x81\x6a\x82\xcd\x88\xb5\x82\xa6\x82\xdc\x82\xb9\x82\xf1\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
    {u8"PNGファイルを扱うライブラリ（libpng）が見つかりません。終了します。\n",
     "PNG\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x88\xb5\x82\xa4\x83\x89\x83\x43\x83\x75\x83\x89\x83\x8a\x81\x69libpng\x81\x6a\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7\x81\x42\n"},
};
// Only the number of rows is checked. Two rows in the wrong order still compile and make say()
// print the wrong text.
static_assert(sizeof texts / sizeof texts[0] == TEXT_COUNT, "one row per text_id");

// The texts in English, row by row as above: never printed by the program;
// the Python module's monovert.convert gives a failure's text in both
// languages.
const char *const english[] = {
    "Usage: monovert [24-bit BMP file name] [output file name (....bmp)]\n",
    "This program writes a colour element map file measured with an EPMA as a black-and-white\n",
    "file.\n",
    "The brightness of an EPMA colour element map is not proportional to the element concentration, so\n",
    "printed in black and white as it is, its brightness does not show the concentration. This program analyses the colours and\n",
    "converts them into a black-and-white image proportional to the element concentration.\n",
    "The input file must be a 24-bit BMP file (full colour).\n",
    "The output file it makes is a 24-bit BMP file too.\n",
    "The first argument is [%s]\n",
    "The second argument is [%s]\n",
    "The input file could not be opened.\n",
    "Opened the input file %s.\n",
    "The output file %s could not be opened.\n",
    "The output file %s is the input file.\n",
    "The output file %s holds the same bytes as the input file (it may be the same file).\n",
    "The output file %s could not be told to be another file than the input file.\n",
    "The output file %s is standard output.\n",
    "Opened the output file %s.\n",
    "This file is not a BMP file.\n",
    "This is not a 24-bit BMP file.\n",
    "This program reads 24-bit BMP files only.\n",
    "tate0=%d    ",
    "yoko0=%d\n",
    "yokoall(width*3+padding)=%d   redund(padding)=%d\n",
    "Reading and writing the pixels.\n",
    "       rows processed.    \r",
    "Processing row=%6d                 \r",
    "\nThe input file ends early.\n",
    "\nThe input file could not be read.\n",
    "Done.\n",
    "\nThe output file could not be written.\n",
    "\nThe data of the PNG file is damaged.\n",
    "\nThe data of the TIFF file is damaged.\n",
    "\nA tag of the TIFF file points outside the file.\n",
    "The compression of this TIFF file (Compression=%d) is not supported.\n",
    "The pixel format of this TIFF file (BitsPerSample=%d, SampleFormat=%d) is not supported.\n",
    "The colour format of this TIFF file (Photometric=%d, SamplesPerPixel=%d) is not supported.\n",
    "The library for TIFF files (libtiff) was not found.\n",
    "The size of this image (width %d, height %d) cannot be handled.\n",
    "The library for PNG files (libpng) was not found.\n",
};
// Counts rows too, not their order. Each row must also take the same insertions in the same order
// as its Japanese row, because keep() passes one set of numbers to both: in the pixel format text
// the first is BitsPerSample and the second SampleFormat.
static_assert(sizeof english / sizeof english[0] == TEXT_COUNT, "one English row per text_id");

// Whether a text tells why a run fails.
bool tells_failure(text_id id)
{
    // A new failure text has to be listed here as well as in the tables. Left out, it falls to the
    // default, and keep() drops it without a trace while texts are being kept.
    switch (id) {
    case IN_OPEN_FAILED: case OUT_OPEN_FAILED: case OUT_IS_IN: case OUT_HOLDS_IN: case OUT_UNCHECKED:
    case OUT_IS_STDOUT: case NOT_BMP: case NOT_24BIT_1: case NOT_24BIT_2: case ENDS_EARLY: case READ_FAILED:
    case WRITE_FAILED: case DAMAGED_PNG: case DAMAGED_TIFF: case TIFF_OUTSIDE: case TIFF_COMPRESSION:
    case TIFF_SAMPLES: case TIFF_COLOURS: case TIFF_UNAVAILABLE: case SIZE_REFUSED: case PNG_UNAVAILABLE:
        return true;
    default:
        return false;
    }
}

// Decides the encoding that say() picks, the route that put() takes and whether emit() flushes.
// Until console_init() has run, output is treated as a stream.
sys::output_kind output = sys::output_kind::stream;

// Keeping (console_keep): nothing is printed; each failure text is added
// to `kept`, in English and in Japanese (UTF-8), a line each.  A text that
// does not fit is cut short.
bool keeping = false;
// `n` is the length without the closing zero and stays at or below sizeof text - 1, so text[n] is
// always inside the array. Element 0 of `kept` is the Japanese record and element 1 the English
// one; keep() and kept_text() both rely on that. Static storage starts zeroed, so both read as
// empty strings from the start.
struct kept_texts {
    char text[16 * 1024];
    std::size_t n;
} kept[2];
// Set only while keep() runs emit(). Bytes that say_bytes() sends while keeping find it null and
// are dropped.
kept_texts *keeping_into = nullptr; // the record that put() adds to, or none

// A file or pipe gets a line a row; a larger buffer writes them in fewer calls.
char stdout_buffer[64 * 1024];

// The one piece of state here that is atomic. The rest is plain, so it must not be changed by one
// thread while another is printing.
std::atomic<bool> hushed{false}; // (console_hush: set by another thread)

// The one way out for all bytes, from emit() and say_bytes() alike. `bytes` need not end in a
// zero, since the length alone counts.
void put(const char *bytes, std::size_t n)
{
    // Tested before keeping, so a failure told while hushed is not recorded either. The test is
    // made for each piece and not for each text: if the flag changes between two pieces, a text
    // can come out in part.
    if (hushed)
        return;
    if (keeping) {
        if (keeping_into != nullptr) {
            kept_texts &k = *keeping_into;
            // One byte is held back for the closing zero. With n at 16380 there is room for 3
            // bytes: a piece of 10 stores 3, n becomes 16383 and the zero goes into the last byte.
            // From then on room is 0 and further pieces add nothing.
            const std::size_t room = sizeof k.text - 1 - k.n;
            std::memcpy(k.text + k.n, bytes, n < room ? n : room);
            k.n += n < room ? n : room;
            k.text[k.n] = 0;
        }
        // Reached with or without a record, so standard output gets nothing while keeping.
        return;
    }
    // The console does not go through stdio, so neither stdout_buffer nor the fflush() in emit()
    // concerns it.
    if (output == sys::output_kind::console)
        sys::write_console(bytes, n);
    else
        std::fwrite(bytes, 1, n, stdout);
}

// Writes `v` in decimal into `out`, right-aligned in at least `width`
// columns (at most 20); returns the length.  Called once a row: no printf.
std::size_t format_number(char *out, unsigned long long v, std::size_t width)
{
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    char digits[20];
    std::size_t n = 0;
    // Fills the array from its end, lowest digit first: 472 puts '2' at index 19, '7' at 18 and
    // '4' at 17, leaving n at 3. The test comes after the body so that 0 still gives one digit.
    do {
        digits[sizeof digits - ++n] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    // The comparison keeps the unsigned subtraction from wrapping. In width 6, 472 gets 3 spaces
    // and the result is 6; 1234567 gets none, is written whole and gives 7.
    const std::size_t pad = width > n ? width - n : 0;
    std::memset(out, ' ', pad);
    // No closing zero is written; the caller has to use the returned length.
    std::memcpy(out + pad, digits + sizeof digits - n, n);
    return pad + n;
}

// Writes the template, replacing "%s" by `path` and each "%d" or "%6d" by the
// next number.  '%' (0x25) is never the second byte of a code page 932
// character, so a byte-wise scan for it is safe in both encodings.
void emit(const char *tmpl, const char *path, const unsigned long long *num)
{
    // Each pass writes the plain stretch up to the next '%' and then one insertion. "tate0=%d    "
    // with 480 gives "tate0=", then "480", and the second pass finds no '%', writes the four
    // spaces and ends. The path is not scanned, so a '%' in a file name is printed as it stands.
    while (*tmpl) {
        const char *pct = std::strchr(tmpl, '%');
        if (!pct) {
            put(tmpl, std::strlen(tmpl));
            break;
        }
        put(tmpl, static_cast<std::size_t>(pct - tmpl));
        if (pct[1] == 's') {
            put(path, std::strlen(path));
            tmpl = pct + 2;
        } else {
            // Whatever is not "%s" is taken for a number and uses one up, so a text cannot hold a
            // literal '%', and another width or conversion needs code here. `num` must have an
            // entry for each such place. Width 1 means no padding, as a number has at least one
            // digit.
            const bool six = pct[1] == '6';
            // Large enough for the 20 digits or columns that format_number() can write.
            char digits[24];
            put(digits, format_number(digits, *num++, six ? 6 : 1));
            // Skips "%6d" as three characters and "%d" as two.
            tmpl = pct + (six ? 3 : 2);
        }
    }
    // A terminal sees each text when it is printed (the progress line counts
    // visibly); a file or pipe gets stdio's block buffer, flushed at exit.
    if (output == sys::output_kind::terminal && !keeping)
        std::fflush(stdout);
}

} // namespace

// Must run before anything is written to stdout, because setvbuf() is only allowed before other
// operations on the stream. The buffer has static storage since stdio goes on using it until the
// stream is closed at exit.
void console_init()
{
    output = sys::standard_output();
    if (output == sys::output_kind::stream)
        std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
}

// Returns the template itself, with "%s" and "%d" still in it. `id` is not checked and must be
// below TEXT_COUNT.
const char *text_bytes(text_id id, bool utf8)
{
    return utf8 ? texts[id].utf8 : texts[id].cp932;
}

namespace {

// Adds a failure text to both records, with its insertions (paths as
// printed in UTF-8: on POSIX the bytes as given, which the caller decodes).
void keep(text_id id, const char *path, const unsigned long long *num)
{
    // Usage, progress and similar texts stop here, so they do not use up the limited room of the
    // records.
    if (!tells_failure(id))
        return;
    // emit() gets its own copy of the `num` pointer, so the English pass starts again at the first
    // number.
    for (int english_too = 0; english_too < 2; ++english_too) {
        keeping_into = &kept[english_too];
        emit(english_too ? english[id] : texts[id].utf8, path, num);
    }
    keeping_into = nullptr;
}

} // namespace

// For texts whose only insertions are "%s": no numbers are passed, and a "%d" would read through a
// null pointer.
void say(text_id id, const path_char *path)
{
    // The records are UTF-8 whatever standard output is, hence the fixed `true`.
    if (keeping)
        return keep(id, sys::path_text(path, true), nullptr);
    // One flag chooses the form of both template and path, so that a line does not mix two
    // encodings.
    const bool console = output == sys::output_kind::console;
    emit(text_bytes(id, console), sys::path_text(path, console), nullptr);
}

// The numbers are used in order, so the image size text takes the width as `a` and the height as
// `b`. A text with one "%d" uses only `a`; one with three would read past the array. A "%s" would
// be replaced by nothing.
void say(text_id id, unsigned long long a, unsigned long long b)
{
    const unsigned long long num[2] = {a, b};
    if (keeping)
        return keep(id, "", num);
    emit(text_bytes(id, output == sys::output_kind::console), "", num);
}

// Writes the bytes without looking for '%' and without converting them, so the caller must supply
// them in the encoding that the output takes. It flushes for itself because emit() is not
// involved.
void say_bytes(const char *bytes, std::size_t n)
{
    put(bytes, n);
    if (output == sys::output_kind::terminal && !keeping)
        std::fflush(stdout);
}

// Empties both records when switching on and also when switching off, so kept_text() has to be
// read before the next call with either value.
void console_keep(bool on)
{
    keeping = on;
    for (kept_texts &k : kept) {
        k.n = 0;
        k.text[0] = 0;
    }
}

// Takes effect at the next piece that put() is given and leaves the records as they are.
void console_hush(bool on)
{
    hushed = on;
}

// Looks at keeping alone, so it still returns true while the console is hushed.
bool console_prints()
{
    return !keeping;
}

// Points into the live record, not to a copy: later failures are appended to it and console_keep()
// empties it. It is an empty string when no failure has been kept.
const char *kept_text(bool in_english)
{
    return kept[in_english ? 1 : 0].text;
}

// The bare template with its insertions unfilled, unlike kept_text(), which holds them filled in.
const char *english_text(text_id id)
{
    return english[id];
}
