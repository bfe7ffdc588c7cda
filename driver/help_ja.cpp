// The Japanese help text, printed when melkora runs without arguments, and
// its usage line, printed with the refusal of a bad option.
#include "driver/help_ja.h"

#include "core/console.h"

namespace {

// The help text, one formatted print per line; the %d fields of lines 22, 25,
// 27, 29 and 30 take 256, 255, 16, 255 and 255. The first line's brackets do
// not balance and some stated defaults differ from what the arguments do;
// both are kept as they are on purpose.
constexpr const char* kHelpLines[30] = {
    "melkora.exe input.mid|input.ray [FORCE_NES [SAMPLE_RATE [PSG_VOICES [TRIANGLE_PART [DRUM_PART [APU_NOISES]]]]]\n\n",
    "input.mid(SMF0/1)かinput.ray(PC-98 RAYファイル)を読み取ってinput.mid.wav/input.ray.wavにソフトシンセで出力します。\n",
    "シンセサイザーはNES APUとFM(OPNA仕様)を内蔵しています。FMのSSGはAY-3-8910仕様のDAC出力です。\n",
    "同時再生音数がFORCE_NES音以下の場合にNES APU(ドラムはNESノイズ)を使用し、超えればFM(ドラムもFM)を使用します。\n\n",
    "FORCE_NES  　 再生音数がこの数値以下であればシンセサイザーにNES APUを使用し、超えればFMを使用します。\n",
    "           　 ファミコンでは矩形波2ch、三角波1ch、ノイズ1chの4音が使用されています。\n",
    "           　 シンセサイザーにNES APUを使用したければ255を、FMを使用したければ0を設定してください。\n",
    "           　 省略すると8が設定されます。最大値は255です。無効な値が指定されると4が設定されます。\n",
    "SAMPLE_RATE　 出力ファイルのサンプリングレートです。\n",
    "           　 NES APUではこのサンプリングレートを分周して音を発生しますので、低値では音痴になります。\n",
    "           　 省略すると44100が設定されます。無効な値が指定されると44100が設定されます。\n",
    "NESPSG_VOICES NES PSGシミュレータの矩形波同時発音数です。\n",
    "           　 省略すると32が設定されます。最大値は255です。無効な値が指定されると64が設定されます。\n",
    "TRIANGLE_PART NES三角波を割り当てるMIDIチャンネルです。\n",
    "　　　　　　　NES三角波を使いたくない場合は-1を指定してください。\n",
    "           　 省略すると3が設定されます。無効な値が指定されると3が設定されます。\n",
    "[-]DRUM_PART  ドラムパートのMIDIチャンネルはノイズで再生します。\n",
    "              負の値を指定するとこのチャンネルをドラムパートとして無視します。\n",
    "              ドラムが存在しない場合は0を指定してください。\n",
    "              省略すると10が指定されます。\n",
    "NES_NOISES    NESノイズの最大同時発音数を指定します。省略すると16が指定されます。\n",
    "※注意：SMFフォーマット1の最大再生可能トラック数は%dです。\n\n",
    "仕様\n",
    "NES APUシンセサイザー部：\n",
    "　PSG 4duty比　最大同時発音数=%d\n",
    "　三角波　最大同時発音数=1\n",
    "　16種×長短周期ノイズ　最大同時発音数=%d\n",
    "FMシンセサイザー部：\n",
    "　4オペレータ8アルゴリズムLFO付きFM(OPM DT2追加)　最大同時発音数=%d\n",
    "　OPNA SSG PSG+ノイズ(AY-3-8910仕様DAC)　最大同時発音数=%d\n"};

}  // namespace

void print_help(Console& console) {
    for (int i = 0; i < 30; ++i) {
        switch (i + 1) {
        case 22: say(console, kHelpLines[i], 256); break;
        case 25: say(console, kHelpLines[i], 255); break;
        case 27: say(console, kHelpLines[i], 16); break;
        case 29:
        case 30: say(console, kHelpLines[i], 255); break;
        default: say_text(console, kHelpLines[i]); break;
        }
    }
}

void print_usage_line(Console& console) { say_text(console, kHelpLines[0]); }
