#pragma once
// A streaming frequency-stability estimator for one channel: samples at a
// fixed interval tau0 go in one at a time; the Allan (ADEV, overlapping
// OADEV), modified Allan (MDEV), time (TDEV) and Hadamard (HDEV, overlapping
// OHDEV) deviations at the octave averaging times tau = m * tau0, m = 2^k,
// come out, with the noise type identified per tau and 68.3 % bounds.
//
// Input: phase (time error, s) or fractional frequency y; in frequency mode
// the phase is integrated here, starting at zero before each segment's first
// value. A non-finite sample counts as a gap.
//
// Memory is fixed (about 39 KB, no allocation after construction, no growth
// with the run). Level k keeps the phase at its stride boundaries, the phase
// sums over stride-long blocks and over m samples for the last 3m of the run,
// and the running sums of the squared differences with their counts. The
// stride is s = max(1, m/8): the overlapping kinds use every term up to m = 8
// and every (m/8)-th term beyond; the non-overlapping ones step by m. Every
// term is formed exactly from the samples (no approximation but the reduced
// overlap). Block sums are built pairwise from the level below, and the phase
// is kept relative to the segment's first phase and first difference (first
// frequency), so that a frequency offset over a week at 1 ms costs no digits.
//
// Gaps: terms whose span would include a missing sample are never formed; a
// gap starts a new segment, and the statistics are the sums over segments.
//
// Noise type (Compute): the lag-1 autocorrelation method on the last
// NoiseRing + 1 points of the phase decimated by m, kept per level, when
// there are at least 30; for the modified kinds too, as the phase averaged
// over m puts a correlation of its own between neighbours (1/4 for white FM)
// and then misjudges FM noise. Below 30 points Barnes' B1 ratio from the mean and spread of all the
// non-overlapping frequency averages at m, with MVAR/AVAR telling white from
// flicker PM. Where neither can say (fewer than 4 averages) Alpha is
// VEL_StabAlphaUnknown and the bounds use the noise found at the next shorter
// tau (white FM if none).
//
// Bounds: chi-squared at 68.3 % with the EDF of Greenhall and Riley for
// d-th differences (d = 2 Allan and modified, 3 Hadamard) of phase averaged
// over tau/F (F = m unmodified, where FM noise is taken as sampled, F = 1
// modified) with the stride actually used; with gaps, as if the terms were
// one run. Should the EDF come out undefined, the number of terms stands in.
//
// Threads: not synchronised. The owner adds samples and computes under its
// own lock (Compute is meant for the display rate, Add for every sample).

#include <cstddef>
#include <cstdint>
#include <vector>

enum class TVEL_StabInput { Phase, Frequency };  // time error in seconds / fractional frequency

enum class TVEL_StabKind { Adev, Oadev, Mdev, Tdev, Hdev, Ohdev };

// Alpha of a point whose noise could not be identified (too few data).
constexpr int VEL_StabAlphaUnknown = 99;

struct TVEL_StabPoint {
  double Tau = 0;     // seconds
  int64_t Terms = 0;  // squared differences in the estimate
  double Dev = 0;
  double Lower = 0, Upper = 0;  // 68.3 % confidence bounds of Dev
  double Edf = 0;               // equivalent degrees of freedom behind the bounds
  int Alpha = VEL_StabAlphaUnknown;  // power-law exponent of the fractional frequency noise:
                                     // 2 white PM, 1 flicker PM, 0 white FM, -1 flicker FM,
                                     // -2 random walk FM (-3, -4 for the Hadamard kinds)
};

class TVEL_Stability {
 public:
  static constexpr int MaxLevels = 30;   // tau up to 2^29 * tau0 (6 days at 1 ms)
  static constexpr int NoiseRing = 128;  // decimated points kept per level for the noise type

  TVEL_Stability(double tau0, TVEL_StabInput input);

  void Add(double value);            // phase in s, or fractional frequency
  void AddGap(int64_t missing = 1);  // samples not measured: no term spans them
  void Reset();                      // start over, gap count included

  int64_t Samples() const { return FSamples; }
  int64_t Gaps() const { return FGaps; }
  double Tau0() const { return FTau0; }

  // The points with at least one term, by increasing tau.
  std::vector<TVEL_StabPoint> Compute(TVEL_StabKind kind) const;
  size_t MemoryBytes() const { return sizeof(*this); }

 private:
  // A sum that carries its own rounding error (Neumaier), so that 1e9 small
  // squares keep their digits.
  struct TSum {
    double S = 0, C = 0;
    void Add(double v);
    double Value() const { return S + C; }
  };
  // Squared differences of one estimator and how many there are.
  struct TAcc {
    TSum Sum;
    int64_t N = 0;
    void Add(double d) {
      Sum.Add(d * d);
      ++N;
    }
  };
  // The last NoiseRing first differences of the phase decimated by m, in
  // float: the noise type needs their correlation, not their digits. They are
  // formed within a segment only, with the slope that the segment's reference
  // removed put back; a NaN marks where a segment starts.
  struct TDiffRing {
    float D[NoiseRing] = {};
    int Head = 0, Count = 0;
    double Last = 0;
    bool HasLast = false;  // within the current segment
    bool Push(double z, double offset, double& diff);  // false: the segment's first point
  };
  static constexpr int RingCap = 32;  // >= 3*8 + 1, a power of two
  static constexpr int BlockCap = 8;  // blocks per m beyond m = 8
  struct TLevel {
    double Phase[RingCap] = {};   // phase at the stride boundaries, newest at PhaseHead
    double Block[BlockCap] = {};  // phase sums over stride-long blocks, newest at BlockHead
    double Window[RingCap] = {};  // phase sums over the m samples ending with each block
    int PhaseHead = 0, PhaseCount = 0, BlockHead = 0, BlockCount = 0, WindowHead = 0, WindowCount = 0;
    double Half = 0;  // first half of a block, from the level below
    bool HasHalf = false;
    TAcc A, AN, M, H, HN;  // overlapping / non-overlapping Allan, modified, Hadamard
    TDiffRing Dec;         // the phase decimated by m, for the noise type
    // Mean and spread of the non-overlapping frequency averages (Welford), for B1.
    int64_t YN = 0;
    double YMean = 0, YM2 = 0;
  };

  void NewSegment();
  void PushPhase(double u);
  void PhaseBoundary(int k, double u);
  void BlockEnd(int k, double sum);

  double FTau0;
  TVEL_StabInput FInput;
  int64_t FSamples = 0, FGaps = 0;
  // The current segment: its sample index and the reference its phase is
  // kept relative to (first phase and first difference; first frequency).
  int64_t FIndex = 0;
  double FRef = 0, FSlope = 0;
  double FRemoved = 0;  // phase per sample that the reference takes out
  TSum FPhase;          // integrated phase in frequency mode, relative to the first frequency
  double FFirstY = 0;
  bool FInSegment = false;
  TLevel FLevels[MaxLevels];
};

// Exposed for the tests: the quantile of the chi-squared distribution with
// `dof` (any positive real) degrees of freedom, and the equivalent degrees of
// freedom of a variance from `terms` d-th differences at stride m/S with the
// averaging filter F (F = m unmodified, F = 1 modified).
double VEL_Chi2Inv(double p, double dof);
double VEL_StabEdf(int alpha, int d, int64_t m, int64_t F, int64_t S, int64_t terms);
