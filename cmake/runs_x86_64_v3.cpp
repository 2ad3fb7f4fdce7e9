// Built for the compiler's default target and run once at configure time: the
// exit status is 0 when this processor runs code built for x86-64-v3 (AVX2,
// FMA, BMI1/2, F16C, LZCNT, MOVBE).
int main() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
  return __builtin_cpu_supports("x86-64-v3") ? 0 : 1;
#elif defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                 __builtin_cpu_supports("bmi2")
             ? 0
             : 1;
#else
  return 1;
#endif
}
