set(vesk_defines VESK_NO_WHEEL)
