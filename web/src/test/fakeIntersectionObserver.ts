// An intersection observer that tests drive by hand: `FakeIntersectionObserver.show(element)`
// reports the element as intersecting to every observer that watches it.
//   vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
export class FakeIntersectionObserver {
  static instances: FakeIntersectionObserver[] = []
  readonly watched = new Set<Element>()
  connected = true

  constructor(
    private readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit = {},
  ) {
    FakeIntersectionObserver.instances.push(this)
  }

  observe(element: Element) {
    this.watched.add(element)
  }

  unobserve(element: Element) {
    this.watched.delete(element)
  }

  disconnect() {
    this.watched.clear()
    this.connected = false
  }

  takeRecords() {
    return []
  }

  static reset() {
    FakeIntersectionObserver.instances = []
  }

  static latest(): FakeIntersectionObserver | undefined {
    return FakeIntersectionObserver.instances.at(-1)
  }

  /** Reports the elements as come into view to the observers that watch them. */
  static show(...elements: Element[]) {
    for (const observer of FakeIntersectionObserver.instances) {
      const seen = elements.filter((element) => observer.watched.has(element))
      if (seen.length === 0) continue
      const entries = seen.map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry)
      observer.callback(entries, observer as unknown as IntersectionObserver)
    }
  }
}
