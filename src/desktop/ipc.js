// invoke placeholder
