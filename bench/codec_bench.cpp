// Throughput of our codec wrappers against the bare library calls on a physics-like record.
#include <lz4.h>
#include <lz4hc.h>
#include <time.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compress/codec.hpp"

namespace {

using brevla::ByteBuffer;
using brevla::Bytes;
using brevla::MutableBytes;
using brevla::RawBuffer;

// CPU time of this thread: the machine is shared, and time spent descheduled is not the codec's.
double thread_seconds() {
    // Reads this thread's CPU clock as seconds; only the difference of two readings, taken in
    // timed, is ever used.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Appends the column's bytes exactly as they lie in memory, so multi-byte values keep the host's
// byte order, and no length or separator goes between columns.
template <typename T>
void append(ByteBuffer& out, const std::vector<T>& column) {
    const auto* p = reinterpret_cast<const uint8_t*>(column.data());
    out.insert(out.end(), p, p + column.size() * sizeof(T));
}

// A record's worth of reconstructed particles and calorimeter hits, column by column as the
// per-column layout stores them: ids, momenta and vertices as floats with physical spreads,
// short status words, byte charges and detector indices.
ByteBuffer physics_record(size_t particles) {
    // A fixed seed makes every run build the same bytes, so ratios and rates from separate runs
    // are measured on identical input.
    std::mt19937 rng(2024);
    // Repeated entries weight the draw: 22 fills three of the twelve slots, so about a quarter of
    // particles get it.
    const int ids[] = {11, -11, 211, -211, 321, -321, 2212, 2112, 22, 22, 22, 0};
    std::uniform_int_distribution<size_t> pick(0, std::size(ids) - 1);
    std::exponential_distribution<float> p_mag(0.8F);
    std::uniform_real_distribution<float> angle(0.0F, 6.2831853F);
    std::uniform_real_distribution<float> theta(0.08F, 0.7F);
    std::normal_distribution<float> vxy(0.0F, 0.03F);
    std::uniform_real_distribution<float> vz(-7.0F, 3.0F);
    std::normal_distribution<float> vt(124.25F, 0.5F);
    std::normal_distribution<float> chi2(0.0F, 1.5F);

    std::vector<int32_t> pid(particles);
    std::vector<float> px(particles), py(particles), pz(particles), vx(particles), vy(particles),
        vzs(particles), vts(particles), beta(particles), chi2pid(particles);
    std::vector<int8_t> charge(particles);
    std::vector<int16_t> status(particles);
    for (size_t i = 0; i < particles; ++i) {
        pid[i] = ids[pick(rng)];
        // Momentum is built from one magnitude and two angles, so px, py and pz of a particle are
        // correlated rather than independent draws.
        const float p = p_mag(rng) + 0.05F;
        const float th = theta(rng);
        const float ph = angle(rng);
        px[i] = p * std::sin(th) * std::cos(ph);
        py[i] = p * std::sin(th) * std::sin(ph);
        pz[i] = p * std::cos(th);
        vx[i] = vxy(rng);
        vy[i] = vxy(rng);
        vzs[i] = vz(rng);
        vts[i] = vt(rng);
        const bool neutral = pid[i] == 22 || pid[i] == 2112 || pid[i] == 0;
        // Because == binds tighter than ?:, a non-neutral particle gets 1 when "pid > 0" and "pid
        // != 11" agree: 211 gives 1, while -211 and 11 give -1; the three listed neutral ids give
        // 0.
        charge[i] = neutral ? 0 : (pid[i] > 0) == (pid[i] != 11) ? 1 : -1;
        // beta rises toward 1 as p grows, and std::min caps it at 1.
        beta[i] = std::min(1.0F, p / std::sqrt(p * p + 0.019F));
        // Particles with pid 0 get a fixed 9999; every other particle gets a normal draw.
        chi2pid[i] = pid[i] == 0 ? 9999.0F : chi2(rng);
        // The magnitude is 2000 plus 10 times 0..3 plus 0..2, so 2000 to 2032. Particles 0, 7, 14
        // and every seventh after them are negated. For example, draws of 2 and 1 give 2021, or
        // -2021 when i = 7.
        status[i] =
            static_cast<int16_t>((i % 7 == 0 ? -1 : 1) * (2000 + 10 * (rng() % 4) + rng() % 3));
    }

    // There are three calorimeter hits per particle. h / 3 ties each triple of hits to one
    // particle index cycling through 0..11, and layer cycles 1, 4, 7 within the triple.
    const size_t hits = particles * 3;
    std::vector<int16_t> hit_index(hits), pindex(hits);
    std::vector<int8_t> detector(hits), sector(hits), layer(hits);
    std::vector<float> energy(hits), time(hits), x(hits), y(hits), z(hits);
    std::gamma_distribution<float> deposit(2.0F, 0.05F);
    std::normal_distribution<float> spread(0.0F, 150.0F);
    for (size_t h = 0; h < hits; ++h) {
        hit_index[h] = static_cast<int16_t>(h % 30);
        pindex[h] = static_cast<int16_t>((h / 3) % 12);
        detector[h] = 7;
        sector[h] = static_cast<int8_t>(1 + rng() % 6);
        layer[h] = static_cast<int8_t>(1 + 3 * (h % 3));
        energy[h] = deposit(rng);
        time[h] = vt(rng) + 20.0F;
        x[h] = spread(rng);
        y[h] = spread(rng);
        z[h] = 700.0F + spread(rng) * 0.1F;
    }

    // Raw drift-chamber hits: small integers in narrow ranges, the bulk of a raw-data record.
    const size_t tdcs = particles * 12;
    std::vector<int8_t> tdc_sector(tdcs), tdc_layer(tdcs), tdc_order(tdcs);
    std::vector<int16_t> tdc_component(tdcs);
    std::vector<int32_t> tdc(tdcs);
    std::normal_distribution<float> drift(600.0F, 250.0F);
    // Per drift-chamber hit, layer cycles 1..36 with t, sector advances every 72 hits through
    // 1..6, and component moves with t / 36 plus 0..2, wrapped into 1..112. order is 2 for about
    // one hit in eight and 0 otherwise.
    for (size_t t = 0; t < tdcs; ++t) {
        tdc_sector[t] = static_cast<int8_t>(1 + (t / 72) % 6);
        tdc_layer[t] = static_cast<int8_t>(1 + (t % 36));
        tdc_component[t] = static_cast<int16_t>(1 + (37 + t / 36 + rng() % 3) % 112);
        tdc_order[t] = static_cast<int8_t>(rng() % 8 == 0 ? 2 : 0);
        // The normal draw can be negative, so std::max clamps the count at 0.
        tdc[t] = std::max(0, static_cast<int32_t>(drift(rng)));
    }

    // Columns go out in a fixed order with nothing between them. Per particle the record holds 43
    // bytes of particle columns, 81 of hit columns and 108 of drift-chamber columns, 232 in all;
    // the default 15000 particles give 3,480,000 bytes.
    ByteBuffer out;
    append(out, pid);
    for (const auto* c : {&px, &py, &pz, &vx, &vy, &vzs, &vts})
        append(out, *c);
    append(out, charge);
    append(out, beta);
    append(out, chi2pid);
    append(out, status);
    for (const auto* c : {&hit_index, &pindex})
        append(out, *c);
    for (const auto* c : {&detector, &sector, &layer})
        append(out, *c);
    for (const auto* c : {&energy, &time, &x, &y, &z}) {
        append(out, *c);
    }
    for (const auto* c : {&tdc_sector, &tdc_layer}) {
        append(out, *c);
    }
    append(out, tdc_component);
    append(out, tdc_order);
    append(out, tdc);
    return out;
}

// Charges one call to this thread's CPU clock; the std::function adds the same indirect call to
// every measurement, ours and bare alike.
double timed(const std::function<void()>& call) {
    const double t0 = thread_seconds();
    call();
    return thread_seconds() - t0;
}

// Best seconds of one call for ours and for bare, calls alternating one by one so that load on
// the shared machine hits both alike; the minimum over many calls filters out the bursts.
std::pair<double, double> best_pair(const std::function<void()>& ours,
                                    const std::function<void()>& bare, double budget) {
    // One untimed call of each comes first, so buffer growth and cold caches on a first call stay
    // out of the minimum.
    ours();
    bare();
    double a = 1e30;
    double b = 1e30;
    double spent = 0;
    // The loop runs at least five rounds, then keeps going until the time of both sides together
    // reaches the budget. For example, a 3 s budget at 10 ms per round runs about 300 rounds.
    for (int n = 0; n < 5 || spent < budget; ++n) {
        const double ta = timed(ours);
        const double tb = timed(bare);
        a = std::min(a, ta);
        b = std::min(b, tb);
        spent += ta + tb;
    }
    return {a, b};
}

// Any failed step ends the whole process with status 1 and a message on stderr, so no rate is ever
// printed for a failed call.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "codec_bench: %s failed\n", what);
        std::exit(1);
    }
}

size_t bare_gzip_compress(Bytes in, ByteBuffer& dst) {
    z_stream s{};
    // Window bits 31 are 15 plus 16, which zlib reads as a 15-bit window with a gzip header and
    // trailer. Level 6 and memory level 8 are zlib's defaults.
    check(deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = dst.data();
    s.avail_out = static_cast<uInt>(dst.size());
    // A single deflate with Z_FINISH must finish the whole stream, so dst has to hold the full
    // output; if it cannot, the result is not Z_STREAM_END and check exits.
    check(deflate(&s, Z_FINISH) == Z_STREAM_END, "deflate");
    // total_out counts the compressed bytes and is read before deflateEnd releases the stream
    // state.
    const size_t n = s.total_out;
    deflateEnd(&s);
    return n;
}

size_t bare_gzip_decompress(Bytes in, ByteBuffer& dst) {
    z_stream s{};
    // 31 makes inflate accept gzip streams only, so for code 3 packed must carry a gzip header and
    // trailer, or check exits.
    check(inflateInit2(&s, 31) == Z_OK, "inflateInit2");
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = dst.data();
    s.avail_out = static_cast<uInt>(dst.size());
    // As on the compress side, one call must produce all the output, so dst must be at least the
    // plain size.
    check(inflate(&s, Z_FINISH) == Z_STREAM_END, "inflate");
    const size_t n = s.total_out;
    inflateEnd(&s);
    return n;
}

// One codec under test: code selects brevla's codec and the bare branch in main, and level is
// passed to compress_at.
struct Case {
    const char* name;
    uint32_t code;
    int level;
};

}  // namespace

int main(int argc, char** argv) {
    // Optional arguments are the particle count (default 15000) and the seconds of budget per
    // operation (default 3.0); strtoul and atof yield 0 for text that is not a number.
    const size_t particles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15000;
    const double budget = argc > 2 ? std::atof(argv[2]) : 3.0;
    const ByteBuffer input = physics_record(particles);
    // A megabyte here is 10^6 bytes, so the printed rates are decimal MB/s.
    const double mb = static_cast<double>(input.size()) / 1e6;
    std::printf(
        "input: %zu bytes (%zu particles, %zu calorimeter hits, %zu drift-chamber hits), "
        "best thread CPU time of one call, %.1f s per operation\n\n",
        input.size(), particles, particles * 3, particles * 12, budget);

    // Codes 1 to 3 each match one bare call. The six zstd rows share code 4 and differ only in
    // level, which reaches ZSTD_compress unchanged. The lz4hc and gzip levels, 9 and 6, equal the
    // constants fixed in their bare calls, and lz4's 0 goes only to compress_at.
    const Case cases[] = {
        {"lz4", 1, 0},   {"lz4hc", 2, 9}, {"gzip", 3, 6},  {"zstd1", 4, 1}, {"zstd2", 4, 2},
        {"zstd3", 4, 3}, {"zstd4", 4, 4}, {"zstd5", 4, 5}, {"zstd6", 4, 6},
    };

    std::printf("%-7s %7s  %-11s %10s %10s %8s\n", "codec", "ratio", "operation", "ours MB/s",
                "bare MB/s", "diff %");
    for (const Case& c : cases) {
        RawBuffer packed;
        // This compression runs outside the timing; it gives the ratio and the stream that both
        // decoders read in every decompress measurement.
        check(static_cast<bool>(
                  brevla::compress_at(c.code, static_cast<uint8_t>(c.level), input, packed)),
              "compress_at");
        const double ratio = static_cast<double>(input.size()) / static_cast<double>(packed.size());

        RawBuffer ours_out;
        ByteBuffer ours_plain;
        // One destination serves every bare call: the largest of the three worst-case bounds. The
        // extra 64 bytes over compressBound, which zlib computes for its own smaller wrapper,
        // leave room for the gzip header and trailer. Being at least the input size, the buffer
        // also holds a full decompression.
        ByteBuffer bare_out(std::max<size_t>(
            {static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size()))),
             ZSTD_compressBound(input.size()), compressBound(input.size()) + 64}));
        const auto ours_compress = [&] {
            // Clearing first makes each timed call start from an empty output, so buffer handling
            // is the same in every round.
            ours_out.clear();
            check(static_cast<bool>(
                      brevla::compress_at(c.code, static_cast<uint8_t>(c.level), input, ours_out)),
                  "compress_at");
        };
        std::function<void()> bare_compress;
        switch (c.code) {
            case 1:
                bare_compress = [&] {
                    check(LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                               reinterpret_cast<char*>(bare_out.data()),
                                               static_cast<int>(input.size()),
                                               static_cast<int>(bare_out.size())) > 0,
                          "LZ4_compress_default");
                };
                break;
            case 2:
                bare_compress = [&] {
                    check(LZ4_compress_HC(reinterpret_cast<const char*>(input.data()),
                                          reinterpret_cast<char*>(bare_out.data()),
                                          static_cast<int>(input.size()),
                                          static_cast<int>(bare_out.size()), 9) > 0,
                          "LZ4_compress_HC");
                };
                break;
            case 3:
                bare_compress = [&] { bare_gzip_compress(input, bare_out); };
                break;
            // Code 4, the zstd rows, uses this branch, with each row's level.
            default:
                bare_compress = [&] {
                    check(!ZSTD_isError(ZSTD_compress(bare_out.data(), bare_out.size(),
                                                      input.data(), input.size(), c.level)),
                          "ZSTD_compress");
                };
        }

        // slice is allocated once at the plain size, outside the timing, so into_slice measures
        // decoding into fixed memory. decompress instead fills ours_plain, given input.size() as
        // the expected size.
        ByteBuffer slice(input.size());
        const auto ours_decompress = [&] {
            check(static_cast<bool>(brevla::decompress(c.code, packed, ours_plain, input.size())),
                  "decompress");
        };
        const auto ours_slice = [&] {
            check(static_cast<bool>(brevla::decompress_into_slice(c.code, packed, slice)),
                  "decompress_into_slice");
        };
        std::function<void()> bare_decompress;
        switch (c.code) {
            case 1:
            // LZ4 and LZ4 HC share one decoder, because high compression writes the same LZ4 block
            // format.
            case 2:
                bare_decompress = [&] {
                    // The call passes only when decoding packed yields exactly input.size() bytes.
                    check(LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()),
                                              reinterpret_cast<char*>(bare_out.data()),
                                              static_cast<int>(packed.size()),
                                              static_cast<int>(input.size())) ==
                              static_cast<int>(input.size()),
                          "LZ4_decompress_safe");
                };
                break;
            case 3:
                bare_decompress = [&] { bare_gzip_decompress(packed, bare_out); };
                break;
            default:
                bare_decompress = [&] {
                    check(ZSTD_decompress(bare_out.data(), input.size(), packed.data(),
                                          packed.size()) == input.size(),
                          "ZSTD_decompress");
                };
        }

        // Each operation pairs ours with its bare counterpart; into_slice is timed against the
        // same bare decoder as decompress.
        const struct {
            const char* op;
            std::function<void()> ours;
            std::function<void()> bare;
        } ops[] = {
            {"compress", ours_compress, bare_compress},
            {"decompress", ours_decompress, bare_decompress},
            {"into_slice", ours_slice, bare_decompress},
        };
        for (const auto& op : ops) {
            const auto [ours_s, bare_s] = best_pair(op.ours, op.bare, budget);
            const double ours_rate = mb / ours_s;
            const double bare_rate = mb / bare_s;
            // diff is positive when ours is faster; 950 against 1000 MB/s prints -5.0.
            std::printf("%-7s %7.3f  %-11s %10.1f %10.1f %+8.1f\n", c.name, ratio, op.op, ours_rate,
                        bare_rate, (ours_rate / bare_rate - 1.0) * 100.0);
        }
        // This is checked after the timing: ours_plain and slice still hold the last decoded
        // output, and each must equal the input byte for byte.
        check(ours_plain == input && slice == input, "round trip");
    }
    return 0;
}
