/*
 * Keeps the console's wording in one constant table and gives access to it by search or as a
 * whole. console_text in core/console.cpp searches with the text its caller passed, then takes the
 * English form from the row for an English console and the kind for a quiet one. The chosen form
 * may go on to vfprintf as its format, so the rows hold conversions such as %d unfilled. The table
 * is fixed at compile time: no setup call has to come first, and pointers into it stay valid for
 * the whole run.
 */
#include "core/console_messages.h"

#include <cstring>

namespace {

using enum MessageKind;

// Japanese text (as the call sites print it), English text, kind.
constexpr ConsoleMessage kMessages[] = {
    // The run and its output file.
    {"%sへ出力します。\n", "Writing to %s.\n", Info},
    {"%sから合成中\n", "Synthesizing from %s\n", Info},
    {"変換完了。サンプル数=%ld、演奏時間=%02d:%02d:%02d\n", "Conversion done. Samples=%ld, playing time=%02d:%02d:%02d\n",
     Info},
    {"デフォルト音源=%s\n", "Default synthesizer=%s\n", Info},
    {"\n中断しました。%ldサンプルまでを有効なWAVファイルとして書き出しました。\n",
     "\nInterrupted. The first %ld samples were written as a valid WAV file.\n", Warning},
    {"\n中断しました。%sへの書き出しは途中で止まりました。\n", "\nInterrupted. Writing to %s stopped part way.\n", Warning},
    {"WAVEデバイスのオープンに失敗しました。\n", "Could not open the WAVE device.\n", Error},
    {"\n%sの書き出し中に一時ファイルが他のプロセスによって切り詰められました。終了します。\n",
     "\nWhile %s was being written, another process cut its temporary file short. Exiting.\n", Error},
    {"\nファイルが他のプロセスによって切り詰められたため、終了します。\n",
     "\nExiting because another process cut the file short.\n", Error},
    {"出力ファイルが入力ファイルと同じです。入力ファイルを上書きしないよう終了します。\n",
     "The output file is the input file. Exiting so as not to overwrite it.\n", Error},
    {"出力ファイルがコンソール出力と同じです。WAVファイルにメッセージが混ざらないよう終了します。\n",
     "The output file is where the console output goes. Exiting so that no messages get into the WAV file.\n", Error},
    {"エラーコード0x%x\n終了します。\nファイルを開いていませんか。\n",
     "Error code 0x%x\nExiting.\nIs the file open in another program?\n", Error},
    {"エラーコード0x%x\n終了します。\n", "Error code 0x%x\nExiting.\n", Error},
    {"\nエラーコード0x%x\n終了します。\n", "\nError code 0x%x\nExiting.\n", Error},
    {"出力先の空き容量が足りません。\n", "Not enough free space where the output goes.\n", Error},
    {"出力ファイルがファイルサイズの上限を超えます。\n", "The output file exceeds the file size limit.\n", Error},
    {"%sへの書き出しに失敗しました。\n", "Writing to %s failed.\n", Error},
    {"出力先のフォルダが見つかりません。\n", "The output's folder cannot be found.\n", Error},
    {"SAMPLE_RATEには1以上の値を指定してください。\n", "Give SAMPLE_RATE a value of 1 or more.\n", Error},
    {"SAMPLE_RATEには%d以下の値を指定してください。\n", "Give SAMPLE_RATE a value of %d or less.\n", Error},
    {"曲の長さ%llu サンプルはWAVファイルに収まりません(最大%llu サンプル)。\n",
     "The song's length of %llu samples does not fit a WAV file (at most %llu samples).\n", Error},
    // Normalisation.
    {"音量調整中...", "Adjusting the volume...", Info},
    {"音量調整で%f倍します。\n", "Scaling the volume by %f.\n", Info},
    {"調整完了。\n", "Adjustment done.\n", Info},
    // The command line.
    {"melkora: -j にはスレッド数(1〜1024)が必要です。\n", "melkora: -j needs a thread count (1-1024).\n", Error},
    {"melkora: -o には出力ファイル名が必要です。\n", "melkora: -o needs an output file name.\n", Error},
    {"melkora: 不明なオプションです: %s\n", "melkora: unknown option: %s\n", Error},
    // The loader.
    {"MIDIファイルを検出しました。\n", "MIDI file detected.\n", Info},
    {"SMFフォーマット%d\n", "SMF format %d\n", Info},
    {"トラック数：%d\n", "Tracks: %d\n", Info},
    {"Track%d：%ldバイト\n", "Track%d: %ld bytes\n", Info},
    {"Track%d：ファイルの終わりで途切れています。%ldバイトまで読み取ります。\n",
     "Track%d: cut off by the end of the file. Reading up to %ld bytes.\n", Warning},
    {"RAYファイルを検出しました。\n", "RAY file detected.\n", Info},
    {"MIDI管理用の%dバイトのメモリの割り当てに失敗しました。\n", "Could not allocate %d bytes of memory for the MIDI tables.\n",
     Error},
    {"NES APU用の%dバイトのメモリの割り当てに失敗しました。\n", "Could not allocate %d bytes of memory for the NES APU.\n", Error},
    {"FM APU用の%dバイトのメモリの割り当てに失敗しました。\n", "Could not allocate %d bytes of memory for the FM APU.\n", Error},
    {"SMF/RAYファイルのオープンに失敗しました。エラーコード0x%x\n終了します。\n",
     "Could not open the SMF/RAY file. Error code 0x%x\nExiting.\n", Error},
    {"メモリマップトファイルの割り当てに失敗しました。エラーコード0x%x\n終了します。\n",
     "Could not allocate the memory-mapped file. Error code 0x%x\nExiting.\n", Error},
    {"メモリマップトファイルへの割り当てに失敗しました。エラーコード0x%x\n終了します。\n",
     "Could not map the memory-mapped file into memory. Error code 0x%x\nExiting.\n", Error},
    {"SMFヘッダがMThdではないか、RAYヘッダが未対応です。\n", "The SMF header is not MThd, or the RAY header is not supported.\n",
     Error},
    {"MIDIヘッダが6バイトではありません。処理できません。\n", "The MIDI header is not 6 bytes long. It cannot be processed.\n",
     Error},
    {"SMFフォーマット0か1のみ対応しています。\n", "Only SMF formats 0 and 1 are supported.\n", Error},
    {"分解能がフレーム指定のため、このMIDIファイルは処理できません。\n",
     "The time division is given in frames, so this MIDI file cannot be processed.\n", Error},
    {"Track%d：MIDIトラックチャンクがMTrkではありません。\n", "Track%d: the MIDI track chunk is not MTrk.\n", Error},
    {"トラック数%dは最大再生可能トラック数%dを超えています。処理できません。\n",
     "%d tracks exceed the %d tracks that can be played. It cannot be processed.\n", Error},
    {"RAYファイルのトラック数%dは最大トラック数%dを超えています。処理できません。\n",
     "The RAY file's %d tracks exceed the most tracks, %d. It cannot be processed.\n", Error},
    // The RAY interpreter.
    {"未解析のコマンド %02X, %02X\n", "Unparsed command %02X, %02X\n", Warning},
    {"Yコマンド(レジスタ直接制御) %X, %X\n", "Y command (direct register control) %X, %X\n", Warning},
    // The timeline and its report.
    {"ファイルサイズが大きくなりすぎましたので途中で停止しました。\n",
     "The file grew too large, so rendering stopped part way.\n", Warning},
    {"最大同時発音数は%d(NES=%d,FM=%d)でした。\n", "The most voices at once were %d (NES=%d,FM=%d).\n", Warning},
    {"トラック毎の未デコードバイト数：", "Undecoded bytes per track: ", Info},
    {"最終音源処理モード：%s\n", "Final sound module mode: %s\n", Info},
    {"同時発音数：NES PSG=%d音, TRIANGLE=%d音, NOISE=%d音\n", "Voices at once: NES PSG=%d, TRIANGLE=%d, NOISE=%d\n", Info},
    {"　　　　　　OPNA FM=%d音, SSG=%d音\n", "                OPNA FM=%d, SSG=%d\n", Info},
    // The help text without arguments, line for line (its first line is ASCII).
    {"input.mid(SMF0/1)かinput.ray(PC-98 RAYファイル)を読み取ってinput.mid.wav/input.ray.wavにソフトシンセで出力します。\n",
     "Reads input.mid (SMF0/1) or input.ray (PC-98 RAY file) and writes it to input.mid.wav/input.ray.wav with software synthesizers.\n",
     Info},
    {"シンセサイザーはNES APUとFM(OPNA仕様)を内蔵しています。FMのSSGはAY-3-8910仕様のDAC出力です。\n",
     "The built-in synthesizers are an NES APU and FM (OPNA style). The FM's SSG has an AY-3-8910 style DAC output.\n", Info},
    {"同時再生音数がFORCE_NES音以下の場合にNES APU(ドラムはNESノイズ)を使用し、超えればFM(ドラムもFM)を使用します。\n\n",
     "With FORCE_NES voices at once or fewer the NES APU is used (drums on NES noise), with more FM (drums on FM too).\n\n",
     Info},
    {"FORCE_NES  　 再生音数がこの数値以下であればシンセサイザーにNES APUを使用し、超えればFMを使用します。\n",
     "FORCE_NES     With this many voices at once or fewer the NES APU is the synthesizer, with more FM.\n", Info},
    {"           　 ファミコンでは矩形波2ch、三角波1ch、ノイズ1chの4音が使用されています。\n",
     "              The Famicom used 4 voices: 2 square channels, 1 triangle channel and 1 noise channel.\n", Info},
    {"           　 シンセサイザーにNES APUを使用したければ255を、FMを使用したければ0を設定してください。\n",
     "              Set 255 to use the NES APU as the synthesizer, or 0 to use FM.\n", Info},
    {"           　 省略すると8が設定されます。最大値は255です。無効な値が指定されると4が設定されます。\n",
     "              8 when omitted. The maximum is 255. An invalid value sets 4.\n", Info},
    {"SAMPLE_RATE　 出力ファイルのサンプリングレートです。\n", "SAMPLE_RATE   The output file's sampling rate.\n", Info},
    {"           　 NES APUではこのサンプリングレートを分周して音を発生しますので、低値では音痴になります。\n",
     "              The NES APU divides this sampling rate to make its tones, so low values play out of tune.\n", Info},
    {"           　 省略すると44100が設定されます。無効な値が指定されると44100が設定されます。\n",
     "              44100 when omitted. An invalid value sets 44100.\n", Info},
    {"NESPSG_VOICES NES PSGシミュレータの矩形波同時発音数です。\n",
     "NESPSG_VOICES The NES PSG simulator's square wave voices at once.\n", Info},
    {"           　 省略すると32が設定されます。最大値は255です。無効な値が指定されると64が設定されます。\n",
     "              32 when omitted. The maximum is 255. An invalid value sets 64.\n", Info},
    {"TRIANGLE_PART NES三角波を割り当てるMIDIチャンネルです。\n",
     "TRIANGLE_PART The MIDI channel the NES triangle wave is given to.\n", Info},
    {"　　　　　　　NES三角波を使いたくない場合は-1を指定してください。\n",
     "              Give -1 when the NES triangle wave is not wanted.\n", Info},
    {"           　 省略すると3が設定されます。無効な値が指定されると3が設定されます。\n",
     "              3 when omitted. An invalid value sets 3.\n", Info},
    {"[-]DRUM_PART  ドラムパートのMIDIチャンネルはノイズで再生します。\n",
     "[-]DRUM_PART  The drum part's MIDI channel is played on noise.\n", Info},
    {"              負の値を指定するとこのチャンネルをドラムパートとして無視します。\n",
     "              A negative value ignores this channel as the drum part.\n", Info},
    {"              ドラムが存在しない場合は0を指定してください。\n", "              Give 0 when there are no drums.\n", Info},
    {"              省略すると10が指定されます。\n", "              10 when omitted.\n", Info},
    {"NES_NOISES    NESノイズの最大同時発音数を指定します。省略すると16が指定されます。\n",
     "NES_NOISES    The most NES noise voices at once. 16 when omitted.\n", Info},
    {"※注意：SMFフォーマット1の最大再生可能トラック数は%dです。\n\n",
     "* Note: an SMF format 1 file plays at most %d tracks.\n\n", Info},
    {"仕様\n", "Capabilities\n", Info},
    {"NES APUシンセサイザー部：\n", "NES APU synthesizer:\n", Info},
    {"　PSG 4duty比　最大同時発音数=%d\n", "  PSG 4 duty ratios  most voices at once=%d\n", Info},
    {"　三角波　最大同時発音数=1\n", "  Triangle wave  most voices at once=1\n", Info},
    {"　16種×長短周期ノイズ　最大同時発音数=%d\n", "  16 kinds x long and short period noise  most voices at once=%d\n", Info},
    {"FMシンセサイザー部：\n", "FM synthesizer:\n", Info},
    {"　4オペレータ8アルゴリズムLFO付きFM(OPM DT2追加)　最大同時発音数=%d\n",
     "  4-operator 8-algorithm FM with LFO (OPM DT2 added)  most voices at once=%d\n", Info},
    {"　OPNA SSG PSG+ノイズ(AY-3-8910仕様DAC)　最大同時発音数=%d\n",
     "  OPNA SSG PSG+noise (AY-3-8910 style DAC)  most voices at once=%d\n", Info},
};

}  // namespace

// The search key is the text before formatting: a caller passes the form with "Track%d" in it, and
// "Track3" would find nothing. Line breaks and full-width spaces count as well, so the same error
// text with and without a leading line break takes two rows. A Japanese text changed at its call
// site has to be changed in its row too. Otherwise the search fails, an English console prints the
// Japanese text, and a quiet console drops it even when it reports an error.
const ConsoleMessage* find_console_message(std::string_view japanese) {
    // The walk goes from the top and stops at the first match, so a second row with the same
    // Japanese text would never be reached. Whole texts are compared, length included: the plain
    // error code text is also the beginning of the longer one that asks whether the file is open,
    // yet each finds its own row in either order. `m` has to stay a reference, because its address
    // is returned and a copy would be gone after the loop. The cost grows with the table, but
    // console_text caches what it makes of the result.
    for (const ConsoleMessage& m : kMessages)
        if (japanese == m.japanese) return &m;
    // A miss is an ordinary result, not a failure. For a format such as "SAMPLE_RATE=%d\n",
    // console_text goes on with the source text in either language and treats it as information,
    // so a normal console prints it and a quiet one does not. An empty text ends here too, since
    // no row has an empty Japanese form. Callers have to test for null before they read the kind
    // or the English form.
    return nullptr;
}

// The table has internal linkage, so other source files can walk it only through this function.
// `count` is written without a test and must not be null. Its value is the table's size in bytes
// divided by that of one row: with rows of 24 bytes, a table of 240 bytes gives 10. Rows can thus
// be added or removed without a number to keep in step. The division works only where the array
// itself is visible, as a pointer no longer carries the size.
const ConsoleMessage* console_messages(size_t* count) {
    *count = sizeof kMessages / sizeof kMessages[0];
    // Returns the address of the first row, so valid indexes run from 0 to the count less one. No
    // end marker follows the last row, and a caller that walks the table needs the count to know
    // where to stop. The rows stay owned by the table: they are read-only and nothing is to be
    // freed.
    return kMessages;
}
