// Computes the table fixtures of table_test.cpp without this package's code: the shuffle
// comes from the Go distribution's math/rand (the same additive lagged Fibonacci generator,
// its published additive table and its bounded draw), the rest is written out from the
// protocol's rules. Run: GOTOOLCHAIN=local go run table_fixture.go
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"math/rand"
	"strings"
)

type grid [16]int

func allGrids() []grid {
	var out []grid
	var g grid
	var fill func(cell int)
	fill = func(cell int) {
		if cell == 16 {
			out = append(out, g)
			return
		}
		r, c := cell/4, cell%4
		for d := 1; d <= 4; d++ {
			ok := true
			for i := 0; i < cell; i++ {
				ri, ci := i/4, i%4
				if g[i] == d && (ri == r || ci == c || (ri/2 == r/2 && ci/2 == c/2)) {
					ok = false
				}
			}
			if ok {
				g[cell] = d
				fill(cell + 1)
			}
		}
	}
	fill(0)
	return out
}

func entropyClue(d, c int) byte { return byte(d*32 | c) }

func asciiClue(d, c int) byte {
	b := byte(0x40 | d*16 | c)
	if b == 0x7F {
		return 0x0A
	}
	return b
}

// The clue sets of every byte value, each in ascending cell order.
func table(key string, clue func(d, c int) byte) [256][][4]byte {
	sum := sha256.Sum256([]byte(key))
	seed := int64(binary.BigEndian.Uint64(sum[:8]))
	grids := allGrids()
	shuffled := append([]grid(nil), grids...)
	rand.New(rand.NewSource(seed)).Shuffle(len(shuffled), func(i, j int) { shuffled[i], shuffled[j] = shuffled[j], shuffled[i] })
	var out [256][][4]byte
	for b := 0; b < 256; b++ {
		g := shuffled[b]
		for a := 0; a < 16; a++ {
			for bb := a + 1; bb < 16; bb++ {
				for c := bb + 1; c < 16; c++ {
					for d := c + 1; d < 16; d++ {
						cells := [4]int{a, bb, c, d}
						n := 0
						for _, o := range grids {
							if o[a] == g[a] && o[bb] == g[bb] && o[c] == g[c] && o[d] == g[d] {
								n++
							}
						}
						if n == 1 {
							var set [4]byte
							for i, cell := range cells {
								set[i] = clue(g[cell]-1, cell)
							}
							out[b] = append(out[b], set)
						}
					}
				}
			}
		}
	}
	return out
}

func digest(t [256][][4]byte) string {
	h := sha256.New()
	for _, sets := range t {
		for _, s := range sets {
			h.Write(s[:])
		}
	}
	return hex.EncodeToString(h.Sum(nil))
}

func fingerprint(label, key, mode, up, down string) uint32 {
	s := sha256.Sum256([]byte(strings.Join([]string{label, key, mode, up, down}, "\x00")))
	return binary.BigEndian.Uint32(s[:4])
}

func main() {
	r := rand.New(rand.NewSource(1))
	fmt.Println("seed 1 draws:", r.Int63(), r.Int63())
	const key = "fixture key"
	sum := sha256.Sum256([]byte(key))
	fmt.Println("seed of", key, int64(binary.BigEndian.Uint64(sum[:8])))
	e := table(key, entropyClue)
	a := table(key, asciiClue)
	fmt.Println("entropy digest", digest(e))
	fmt.Println("ascii digest", digest(a))
	for _, b := range []int{0x00, 'S', 0xFF} {
		fmt.Printf("byte %#02x: %d sets, entropy first %x last %x, ascii first %x\n", b, len(e[b]), e[b][0], e[b][len(e[b])-1], a[b][0])
	}
	fmt.Printf("hint prefer_entropy %#08x\n", fingerprint("zelk-sudoku-table", key, "prefer_entropy", "", ""))
	fmt.Printf("hint up_ascii_down_entropy xpxvvpvv %#08x\n", fingerprint("zelk-sudoku-table", key, "up_ascii_down_entropy", "", "xpxvvpvv"))
	// "Sudoku" on the wire: for byte i its set number 5*i (mod count), clues in reverse
	// order, the entropy padding byte 0x80 after each group but the last.
	var wire []byte
	for i, c := range []byte("Sudoku") {
		sets := e[c]
		s := sets[(5*i)%len(sets)]
		wire = append(wire, s[3], s[2], s[1], s[0])
		if i < 5 {
			wire = append(wire, 0x80)
		}
	}
	fmt.Println("wire Sudoku", hex.EncodeToString(wire))
}
