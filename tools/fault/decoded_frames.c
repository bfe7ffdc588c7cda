/* Prints the frames libsndfile decodes from FILE; exits 1 when it cannot
 * open it or a read fails. */
#include <sndfile.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    SF_INFO info = {0};
    SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
    if (f == NULL) return 1;
    static short block[2 * 4096];
    long long frames = 0;
    sf_count_t n;
    while ((n = sf_readf_short(f, block, 4096)) > 0) frames += n;
    const int error = sf_error(f);
    sf_close(f);
    printf("%lld\n", frames);
    return error != 0 ? 1 : 0;
}
