;; Module shapes that the engine's fuel counter must keep working: function imports before the
;; defined functions, table elements in every form, a ref.func global, a start function, typed
;; loops, recursion; and two endless runs, one looping and one calling without loops.
(module
  (type $i2i (func (param i32) (result i32)))
  (import "env" "add1" (func $add1 (param i32) (result i32)))
  (import "env" "add2" (func $add2 (param i32) (result i32)))
  (memory (export "memory") 1)
  (table $t 8 funcref)
  (global $started (mut i32) (i32.const 0))
  (global $gref funcref (ref.func $double))
  (elem (i32.const 0) $double)
  (elem (i32.const 1) funcref (ref.func $triple))
  (elem $passive func $triple)
  (elem declare func $double)
  (start $init)

  (func $init (global.set $started (i32.const 42)))
  (func $double (param i32) (result i32) (i32.mul (local.get 0) (i32.const 2)))
  (func $triple (param i32) (result i32) (i32.mul (local.get 0) (i32.const 3)))

  (func (export "start_value") (result i32) (global.get $started))
  (func (export "imports") (result i32) (call $add1 (call $add2 (i32.const 1))))
  (func (export "via_table") (result i32) (call_indirect (type $i2i) (i32.const 21) (i32.const 0)))
  (func (export "via_expr_elem") (result i32) (call_indirect (type $i2i) (i32.const 5) (i32.const 1)))
  (func (export "via_global_ref") (result i32)
    (table.set $t (i32.const 5) (global.get $gref))
    (call_indirect (type $i2i) (i32.const 4) (i32.const 5)))
  (func (export "via_ref_func") (result i32)
    (table.set $t (i32.const 7) (ref.func $double))
    (call_indirect (type $i2i) (i32.const 6) (i32.const 7)))
  (func (export "via_passive") (result i32)
    (table.init $t $passive (i32.const 6) (i32.const 0) (i32.const 1))
    (call_indirect (type $i2i) (i32.const 3) (i32.const 6)))

  ;; The sum of i*j for i, j below n, in two nested loops.
  (func (export "loops") (param $n i32) (result i32) (local $i i32) (local $j i32) (local $sum i32)
    (loop $outer
      (local.set $j (i32.const 0))
      (loop $inner
        (local.set $sum (i32.add (local.get $sum) (i32.mul (local.get $i) (local.get $j))))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br_if $inner (i32.lt_u (local.get $j) (local.get $n))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $outer (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $sum))

  ;; A loop with a type index as its block type, taking and giving a value: counts n down to 0.
  (func (export "typed_loop") (param $n i32) (result i32)
    local.get $n
    loop $l (param i32) (result i32)
      i32.const 1
      i32.sub
      local.tee $n
      local.get $n
      i32.const 0
      i32.gt_s
      br_if $l
    end
    i32.const 100
    i32.add)

  (func $fib (export "fib") (param $n i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
      (then (local.get $n))
      (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))

  (func (export "spin") (loop $l (br $l)))

  ;; 2^depth calls and never a loop.
  (func $wide (export "wide") (param $d i32)
    (if (i32.gt_u (local.get $d) (i32.const 0))
      (then (call $wide (i32.sub (local.get $d) (i32.const 1)))
            (call $wide (i32.sub (local.get $d) (i32.const 1)))))))
