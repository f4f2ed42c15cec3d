// Five bars that follow the input level. Each update changes only the bars' scale, which the
// style sheet animates.

const weights = [0.55, 0.8, 1, 0.8, 0.55];

export function barScales(level: unknown): string[] {
  const l = typeof level === 'number' && Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  return weights.map((w) => (0.18 + l * w * 0.82).toFixed(3));
}

export function LevelMeter({ level }: { level: unknown }) {
  return (
    <div class="levelmeter" aria-hidden="true">
      {barScales(level).map((scale, i) => (
        <span key={i} class="levelmeter-bar" style={{ transform: `scaleY(${scale})` }} />
      ))}
    </div>
  );
}
