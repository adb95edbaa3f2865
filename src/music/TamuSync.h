// TamuSync: the music transition analysis of one clip.
//
// The clip's transition job feeds mono audio frame by frame (AddSTFTBin, from
// up to four tasks at once), then asks for transition times at a pace
// (ProcessRequest). Every stage of the analysis is an operation of this object.
//
// Conventions: per-band vectors, curves and frame lists keep element 0 as a
// placeholder (bands, frame numbers and grid indices start at 1); the frame
// tables filled by AddSTFTBin are indexed from 0, and frame number f belongs
// to the stored frame f - 1. The lists exchanged with the job (times, weights)
// have no placeholder.
//
// Memory: what a calculation at any pace needs is kept per frame and small.
// The band table lives until the first calculation turns it into three onset
// curves (a few bytes a frame); the sound itself is kept only below a few
// kHz, decimated, for the chroma analysis (lowSamples). An hour of music
// keeps about 40 MB.
#pragma once

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "os/FFT.h"

// The FFT of one size, shared read-only by every frame call, with a small pool
// of work buffers so that up to four concurrent callers each get their own.
// Owned by its TamuSync; a frame task claims a pooled buffer through its
// atomic busy flag and gives it back when its lease ends.
struct FFTTransform {
  static constexpr int kPooledWorkBuffers = 4;

  struct WorkBuffer {
    explicit WorkBuffer(const os::RealFFTPlan& plan);
    os::RealFFTWork fft;
    std::vector<float> input;            // windowed samples
    std::vector<os::FFTComplex> output;  // X[0 .. N/2]
  };

  // Plans the transform of 2^order points; throws os::FFTError when refused.
  explicit FFTTransform(int order, int pooledWorkBuffers = kPooledWorkBuffers);

  // A free work buffer for the calling task: one of the pool, or a new one
  // when more callers than the pool holds run at once. Never blocks.
  class Lease {
   public:
    explicit Lease(FFTTransform& owner);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    WorkBuffer& operator*() { return *mBuffer; }
    WorkBuffer* operator->() { return mBuffer; }

   private:
    FFTTransform& mOwner;
    int mSlot;
    WorkBuffer* mBuffer;
    std::unique_ptr<WorkBuffer> mExtra;
  };

  os::RealFFTPlan spec;
  std::vector<std::unique_ptr<WorkBuffer>> workBuffers;
  std::unique_ptr<std::atomic<bool>[]> busy;
};

class TamuSync {
 public:
  TamuSync();
  ~TamuSync();
  TamuSync(const TamuSync&) = delete;
  TamuSync& operator=(const TamuSync&) = delete;

  // ---- Spectral front end ----
  void InitForThreading(int sampleRate);
  void InitSamplesPerSecond(int sampleRate);
  // Throws std::invalid_argument for a rate whose FFT size lies outside
  // 2 .. 65536 points, os::FFTError when the FFT cannot be planned.
  void InitSpectrogramSession(double sampleRate);
  int InitializeFrequencyBandRanges(double sampleRate, int binCount);
  void SetAudioDurationInSamples(int totalSamples);
  // Reads WindowSamples() samples from `samples` (the caller pads the end of
  // the audio with zeros); `count` is the hop and is not used. Frame indices
  // outside 0 .. frameCount - 1 are ignored. Safe to call concurrently for
  // distinct frame indices.
  void AddSTFTBin(int frameIndex, float* samples, int count);
  void MapFrequenceToERB(std::vector<int>& edges, std::vector<float>& power, std::vector<float>& bands);
  void TerminateSpectrogramSession();

  std::string CreateFilePathFromAudioPath(std::string audioPath, std::string suffix);
  std::string CreateMainTamuFileNameFromAudioPath();

  // ---- Analysis pipeline ----
  bool ProcessRequest(std::string pace, const std::vector<float>& parameters, std::vector<float>& times,
                      std::vector<float>& weights);
  void NormalizeSpectrogram();
  bool DoCalculateTransitions(std::string pace, const std::vector<float>& parameters, std::vector<float>& times,
                              std::vector<float>& weights);

  // Moves each selected frame (element 0 a placeholder) onto the frame of
  // largest `strength` within `reach` frames either side when that is more
  // than 1.5 times the frame's own and no frame within `span` is stronger;
  // the result is ascending without duplicates and has no placeholder.
  std::vector<long> SnapFramesToEvents(const std::vector<float>& selectedFrames, const std::vector<float>& strength,
                                       long reach, long span);

  // ---- Onset events ----
  void FindEvents(float, std::vector<float>& curve, std::vector<float>& eventFrames, std::vector<float>& eventValues);

  // ---- Tempo and meter ----
  // The period is a whole-frame candidate refined to a fraction of a frame
  // (within a frame of it). Returns false (pacePeriod 0, beatsPerMeasure 0)
  // when the curve shows no periodicity in the pace's range: no tempo, hence
  // no musical transitions.
  bool FindPaceInBins(float frameDuration, std::vector<float>& curve, float halfPaceSeconds, float& pacePeriod,
                      int& beatsPerMeasure);
  std::vector<float> MakeMask(float pacePeriod, int periods);
  int FindBeatSyncPoint(float, std::vector<float>& curve, float pacePeriod, std::vector<float>& mask, int startFrame);

  // ---- Beat grid ----
  // Leaves gridPoints at its placeholder when no tempo is found.
  void FindMicroTransitions(float frameDuration, float paceSeconds, std::vector<float>& onsetCurve,
                            std::vector<float>& accentCurve, std::vector<float>& gridPoints, int& beatsPerMeasure,
                            float& pacePeriodSeconds);
  // The grid with a point half-way between every two of its points, and one
  // half a step before the first and after the last (within frames 1 ..
  // frameCount - 1): the grid and the grid half a step later, interleaved.
  // A grid of fewer than two points is returned as it is.
  static std::vector<float> HalfStepGrid(const std::vector<float>& gridPoints, long frameCount);
  // From a half-step grid and the phase (1 .. 2 x beatsPerMeasure) of its
  // measure starts: the points of that phase's parity as the grid, and the
  // measure starts' phase (1 .. beatsPerMeasure) within it.
  static void PickGridPhase(const std::vector<float>& fineGrid, int finePhase, int beatsPerMeasure,
                            std::vector<float>& gridPoints, int& downbeatPhase);

  // ---- Chroma and measures ----
  void ChromaSpectrogram(float, std::vector<float>& gridPoints, int& sampleRateOut, int& halfLength);
  void GeneratePcFilters(int halfLength, int sampleRate, std::vector<std::vector<float>>& filters);
  // The pipeline's chroma step: one 13-element dB vector per chromaSpectra entry.
  void ComputeChromaVectors(int chromaBinLimit, const std::vector<std::vector<float>>& filters,
                            std::vector<std::vector<float>>& chromaVectors);
  // With `lowOnsets` (one value per chroma vector, element 0 a placeholder),
  // the low-frequency onsets at the points, scaled to a largest value of 1,
  // count beside the harmonic change.
  void FindMeasures(int beatsPerMeasure, std::vector<std::vector<float>>& chromaVectors, int& downbeatPhase,
                    const std::vector<float>* lowOnsets = nullptr);
  // The measure-start phase (1 .. beatsPerMeasure) of every point (element
  // 0 a placeholder) where the music's own phase changes (an edit): the
  // vote of FindMeasures taken over two measures at a time, and a phase
  // other than `globalPhase` kept only where at least four of the five votes
  // around a point agree on it. `globalPhase` everywhere else.
  std::vector<int> LocalMeasurePhases(int beatsPerMeasure, std::vector<std::vector<float>>& chromaVectors,
                                      int globalPhase, const std::vector<float>* lowOnsets = nullptr);

  // ---- Transition selection ----
  void CalculateSoul(std::vector<float>& accentCurve, std::vector<float>& eventStrength, std::vector<float>& gridPoints,
                     int downbeatPhase, int beatsPerMeasure, std::vector<float>& selectedFrames,
                     std::vector<float>& selectedWeights);
  // The same with a measure start flag for every grid point (element 0 a
  // placeholder) instead of one phase.
  void CalculateSoul(std::vector<float>& accentCurve, std::vector<float>& eventStrength, std::vector<float>& gridPoints,
                     const std::vector<char>& downbeats, std::vector<float>& selectedFrames,
                     std::vector<float>& selectedWeights);

  // Number of analysis frames of the audio.
  int FrameCount() const { return frameCount; }
  // The onset curves of the band table (element 0 unused, each scaled to a
  // largest value of 1), computed once: the first call releases the table.
  void ComputeOnsetCurves();
  // Samples between consecutive frames.
  int Hop() const { return hopMultiplier * frameLength; }
  // Samples AddSTFTBin reads from a frame's start: the transform's length, or
  // the hop and the low-pass filter of the kept sound after it.
  int WindowSamples() const { return std::max(fftSize, Hop() + static_cast<int>(lowFilter.size()) - 1); }
  // Real duration of one frame in seconds (hop / sampleRate); frameDuration
  // when no rate is set.
  double FrameSeconds() const;
  // Time (s) of the sound that frame number `frame` detects: the centre of
  // its analysis window.
  double FrameTime(long frame) const;
  // Per band (element 0 a placeholder): 1 for the bands whose bins all lie
  // below 150 Hz (kick drum and bass), else 0.
  std::vector<char> LowBands() const;

  // Fields, in the order of the analysis design.
  std::string audioPath;
  double frameDuration;
  int hopMultiplier;
  int sampleRate;
  std::vector<std::vector<float>> bandSpectrogram;
  std::vector<std::vector<float>> chromaSpectra;
  std::vector<int> bandEdges;
  int frameLength;
  double frameLengthSamples;
  int fftSize;
  int priorFftSize;
  int binCount;
  std::vector<float> analysisWindow;
  boost::shared_ptr<FFTTransform> fftTransform;
  int bandCount;
  std::vector<float> aWeighting;
  int frameCount;
  // The sound low-passed and decimated by lowDecimation (a power of two), one
  // stream for the whole audio: frame f fills the samples n whose position n
  // x lowDecimation lies in [f x hop, (f + 1) x hop). lowFilter is the
  // anti-alias filter, read forwards from that position.
  int lowDecimation;
  std::vector<float> lowFilter;
  std::vector<float> lowSamples;
  // From ComputeOnsetCurves: the full-band, accent and low-band onset curves.
  bool onsetCurvesReady;
  std::vector<float> onsetCurve, accentCurve, lowCurve;
};

// Fixed frame duration of the analysis: 1024 samples at 44 100 Hz.
constexpr double kTamuFrameDuration = 0.023219954648526078;
// The float epsilon of the analysis (2^-52 stored as a float).
constexpr float kTamuEpsilon = 2.220446049250313e-16f;

// Length of a chroma transform and its half.
constexpr int kTamuChromaFFTSize = 65536;
constexpr int kTamuChromaHalfLength = 32768;

// The bins of the chroma transform below 350 Hz at a rate.
int TamuChromaBinLimit(int halfLength, int sampleRate);

// Symmetric Hann window of n points as the analysis forms it (angle in single
// precision, cosine in double precision).
std::vector<float> TamuHannWindow(int n);

// The paceSeconds of a pace name; false for an unknown name (exact match).
bool TamuPaceSeconds(const std::string& pace, float& paceSeconds);

std::string RemoveFileExtension(std::string path);
